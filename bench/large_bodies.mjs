// Benchmark of memory after large /mcp messages: opens one MCP session, sends a few
// `ping` requests whose body carries a large string (like a base64 attachment), and
// reports the server's resident memory at rest, after each message once it has been
// answered, and a second later. Memory freed after a message should go back to the
// system instead of staying with the process.
//
//   QN_MCP_BIN=build/quorlan-mcp node bench/large_bodies.mjs [count=5] [MiB=20]
// Needs the sqlite3 command.
import { execFileSync, spawn } from "node:child_process";
import crypto from "node:crypto";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";

const count = Math.min(Number(process.argv[2] ?? 5), 20);
const mebibytes = Math.min(Number(process.argv[3] ?? 20), 60);
const bin = process.env.QN_MCP_BIN;
if (!bin) throw new Error("QN_MCP_BIN must name the server binary");

const rssMiB = async (pid) =>
  (Number(/VmRSS:\s+(\d+)/.exec(await readFile(`/proc/${pid}/status`, "utf8"))[1]) / 1024).toFixed(1);
const sha256 = (text) => crypto.createHash("sha256").update(text, "utf8").digest("hex");
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const dir = await mkdtemp(path.join(os.tmpdir(), "qn-bench-bodies-"));
const dbFile = path.join(dir, "store.db");
const port = 20000 + Math.floor(Math.random() * 20000);
const base = `http://127.0.0.1:${port}`;
const server = spawn(bin, ["--transport", "http"], {
  env: {
    PATH: process.env.PATH,
    QN_MCP_LOG: "",
    QUORLAN_BASE_URL: "http://127.0.0.1:9",
    QN_MCP_PUBLIC_BASE_URL: base,
    QN_MCP_BIND_ADDR: `127.0.0.1:${port}`,
    QN_MCP_DATABASE_URL: `sqlite://${dbFile}`,
    QN_MCP_MASTER_KEY: crypto.randomBytes(32).toString("base64"),
    QN_MCP_SESSION_KEY: crypto.randomBytes(32).toString("base64"),
    QN_MCP_OSTRUM_ISSUER: "http://127.0.0.1:9",
    QN_MCP_OSTRUM_CLIENT_ID: "bench",
  },
  stdio: ["ignore", "ignore", "inherit"],
});

try {
  for (let i = 0; ; i++) {
    try {
      if ((await fetch(`${base}/healthz`)).ok) break;
    } catch {
      if (i > 100) throw new Error("server did not come up");
      await pause(100);
    }
  }
  const now = Math.floor(Date.now() / 1000);
  execFileSync("sqlite3", [dbFile], {
    input:
      `INSERT INTO oauth_clients (client_id, redirect_uris, created_at) VALUES ('bench', '[]', ${now});\n` +
      `INSERT INTO users (id, ostrum_user_id, status, created_at) VALUES (1, 'bench', 'active', ${now});\n` +
      `INSERT INTO access_tokens (token_hash, client_id, user_id, scope, expires_at) VALUES ` +
      `('${sha256("bench-token")}', 'bench', 1, NULL, ${now + 3600});\n`,
  });

  const headers = {
    Authorization: "Bearer bench-token",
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
  server.kill("SIGTERM");
  await new Promise((resolve) => server.once("close", resolve));
  await rm(dir, { recursive: true, force: true });
}
