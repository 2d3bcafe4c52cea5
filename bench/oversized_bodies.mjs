// Benchmark of memory for hostile /mcp bodies: the server's peak resident memory
// (VmHWM, reset before each body) while it answers
//   - a 60 MiB array of zeros (over the body cap: 413),
//   - a 30 MiB array of zeros (within the cap, 15 million values: refused by the value
//     count with -32700),
//   - a 30 MiB ping carrying one string (a legitimate large message, the reference),
// each a few times, all to 127.0.0.1 (the answer each got is shown). The ratio of each peak to the body's size is
// the figure to watch: parsing every value of the arrays would take gigabytes.
//
//   QN_MCP_BIN=build/quorlan-mcp node bench/oversized_bodies.mjs [rounds=3]
// Needs the sqlite3 command.
import http from "node:http";
import { readFile, writeFile } from "node:fs/promises";

import { startBenchServer } from "./bench_server.mjs";

const rounds = Math.max(1, Math.min(Number(process.argv[2] ?? 3), 5));
const bin = process.env.QN_MCP_BIN;
if (!bin) throw new Error("QN_MCP_BIN must name the server binary");

const MiB = 1024 * 1024;
const status = async (pid) => readFile(`/proc/${pid}/status`, "utf8");
const field = (text, name) => Number(new RegExp(`${name}:\\s+(\\d+)`).exec(text)[1]) / 1024;
const resetPeak = (pid) => writeFile(`/proc/${pid}/clear_refs`, "5");

const { server, base, token, stop } = await startBenchServer(bin, "qn-bench-oversized-");
const url = new URL(`${base}/mcp`);

// One POST; resolves with the status and body, also when the server answers before the
// whole body is sent and closes.
const post = (body, extra = {}) =>
  new Promise((resolve, reject) => {
    const request = http.request(
      {
        host: "127.0.0.1",
        port: url.port,
        path: "/mcp",
        method: "POST",
        headers: {
          Authorization: `Bearer ${token}`,
          "Content-Type": "application/json",
          Accept: "application/json, text/event-stream",
          "Content-Length": Buffer.byteLength(body),
          ...extra,
        },
        timeout: 60000,
      },
      (response) => {
        let text = "";
        response.setEncoding("utf8");
        response.on("data", (chunk) => (text += chunk));
        response.on("end", () => resolve({ status: response.statusCode, headers: response.headers, text }));
        response.on("error", () => resolve({ status: response.statusCode, headers: response.headers, text }));
      },
    );
    request.on("error", reject);
    request.on("timeout", () => request.destroy(new Error("timed out")));
    request.end(body);
  });

const zeros = (bytes) => "[" + "0,".repeat(Math.floor((bytes - 2) / 2)) + "0]";

try {
  const init = await post(
    JSON.stringify({
      jsonrpc: "2.0",
      id: 0,
      method: "initialize",
      params: { protocolVersion: "2025-11-25", capabilities: {}, clientInfo: { name: "bench", version: "1" } },
    }),
  );
  const session = { "Mcp-Session-Id": init.headers["mcp-session-id"] };
  await post(JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" }), session);

  const cases = [
    { name: "60 MiB array of zeros", body: zeros(60 * MiB) },
    { name: "30 MiB array of zeros", body: zeros(30 * MiB) },
    {
      name: "30 MiB ping with one string",
      body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "ping", params: { pad: "A".repeat(30 * MiB) } }),
    },
  ];
  console.log(`resident memory at rest: ${field(await status(server.pid), "VmRSS").toFixed(1)} MiB`);
  console.log("| body | answer | peak RSS (MiB), each round | peak / body size |");
  console.log("|---|---|---|---|");
  for (const c of cases) {
    const peaks = [];
    let answer = "";
    for (let i = 0; i < rounds; i++) {
      await resetPeak(server.pid);
      const reply = await post(c.body, session);
      answer = reply.status === 400 ? `400 ${JSON.parse(reply.text).error.message}` : String(reply.status);
      peaks.push(field(await status(server.pid), "VmHWM"));
    }
    const size = Buffer.byteLength(c.body) / MiB;
    const ratio = Math.max(...peaks) / size;
    console.log(`| ${c.name} | ${answer} | ${peaks.map((p) => p.toFixed(1)).join(", ")} | ${ratio.toFixed(2)} |`);
  }
} finally {
  await stop();
}
