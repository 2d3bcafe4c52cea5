// Benchmark of memory after large /mcp messages: opens one MCP session, sends a few
// `ping` requests whose body carries a large string (like a base64 attachment), and
// reports the server's resident memory at rest, after each message once it has been
// answered, and a second later. Memory freed after a message should go back to the
// system instead of staying with the process.
//
//   QN_MCP_BIN=build/quorlan-mcp node bench/large_bodies.mjs [count=5] [MiB=20]
// Needs the sqlite3 command.
import { readFile } from "node:fs/promises";

import { startBenchServer } from "./bench_server.mjs";

const count = Math.min(Number(process.argv[2] ?? 5), 20);
const mebibytes = Math.min(Number(process.argv[3] ?? 20), 60);
const bin = process.env.QN_MCP_BIN;
if (!bin) throw new Error("QN_MCP_BIN must name the server binary");

const rssMiB = async (pid) =>
  (Number(/VmRSS:\s+(\d+)/.exec(await readFile(`/proc/${pid}/status`, "utf8"))[1]) / 1024).toFixed(1);
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const { server, base, token, stop } = await startBenchServer(bin, "qn-bench-bodies-");

try {

  const headers = {
    Authorization: `Bearer ${token}`,
    "Content-Type": "application/json",
    Accept: "application/json, text/event-stream",
  };
  const post = async (message, extra = {}) => {
    const response = await fetch(`${base}/mcp`, { method: "POST", headers: { ...headers, ...extra }, body: message });
    await response.text();
    return response;
  };
  const init = await post(
    JSON.stringify({
      jsonrpc: "2.0",
      id: 0,
      method: "initialize",
      params: { protocolVersion: "2025-11-25", capabilities: {}, clientInfo: { name: "bench", version: "1" } },
    }),
  );
  const session = { "Mcp-Session-Id": init.headers.get("mcp-session-id") };
  await post(JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" }), session);

  console.log(`resident memory at rest: ${await rssMiB(server.pid)} MiB`);
  const pad = "A".repeat(mebibytes * 1024 * 1024);
  for (let i = 1; i <= count; i++) {
    const response = await post(JSON.stringify({ jsonrpc: "2.0", id: i, method: "ping", params: { pad } }), session);
    if (response.status !== 200) throw new Error(`message ${i}: status ${response.status}`);
    const answered = await rssMiB(server.pid);
    await pause(1000);
    console.log(`after ${mebibytes} MiB message ${i}: ${answered} MiB when answered, ${await rssMiB(server.pid)} MiB a second later`);
  }
} finally {
  await stop();
}
