// Benchmark of the HTTP transport: many MCP sessions held at once by one server.
// Opens N sessions with the official MCP client over streamable HTTP (bearer token
// rows prepared in a temporary store), runs tools/list on each, and reports the
// server's resident memory before and after, the time to open them, and tools/list
// latency across the open sessions.
//
//   QN_MCP_BIN=build/quorlan-mcp node bench/http_sessions.mjs [sessions=500]
// Needs the sqlite3 command and tests/e2e/node_modules (scripts/install-deps).
import { execFileSync, spawn } from "node:child_process";
import crypto from "node:crypto";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";

import { Client } from "../tests/e2e/node_modules/@modelcontextprotocol/sdk/dist/esm/client/index.js";
import { StreamableHTTPClientTransport } from "../tests/e2e/node_modules/@modelcontextprotocol/sdk/dist/esm/client/streamableHttp.js";

const sessions = Number(process.argv[2] ?? 500);
const bin = process.env.QN_MCP_BIN;
if (!bin) throw new Error("QN_MCP_BIN must name the server binary");

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const rssKiB = async (pid) => Number(/VmRSS:\s+(\d+)/.exec(await readFile(`/proc/${pid}/status`, "utf8"))[1]);
const sha256 = (text) => crypto.createHash("sha256").update(text, "utf8").digest("hex");

const dir = await mkdtemp(path.join(os.tmpdir(), "qn-bench-http-"));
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

const clients = [];
try {
  for (let i = 0; ; i++) {
    try {
      if ((await fetch(`${base}/healthz`)).ok) break;
    } catch {
      if (i > 100) throw new Error("server did not come up");
      await new Promise((resolve) => setTimeout(resolve, 100));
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

  const restKiB = await rssKiB(server.pid);
  const opened = performance.now();
  for (let i = 0; i < sessions; i += 50) {
    await Promise.all(
      Array.from({ length: Math.min(50, sessions - i) }, async () => {
        const transport = new StreamableHTTPClientTransport(new URL(`${base}/mcp`), {
          requestInit: { headers: { Authorization: "Bearer bench-token" } },
        });
        const client = new Client({ name: "bench", version: "1" });
        await client.connect(transport);
        clients.push(client);
      }),
    );
  }
  const openSeconds = (performance.now() - opened) / 1000;
  const openKiB = await rssKiB(server.pid);

  const latencies = [];
  const listed = performance.now();
  for (let i = 0; i < clients.length; i += 50) {
    await Promise.all(
      clients.slice(i, i + 50).map(async (client) => {
        const t = performance.now();
        const { tools } = await client.listTools();
        if (tools.length !== 33) throw new Error("tools/list gave " + tools.length);
        latencies.push(performance.now() - t);
      }),
    );
  }
  const listSeconds = (performance.now() - listed) / 1000;
  const busyKiB = await rssKiB(server.pid);

  console.log(`sessions: ${sessions}`);
  console.log(`resident memory: ${restKiB} KiB at rest, ${openKiB} KiB with the sessions open, ${busyKiB} KiB after tools/list on each`);
  console.log(`per session: ${((openKiB - restKiB) / sessions).toFixed(1)} KiB`);
  console.log(`opening (initialize + initialized, 50 at a time): ${(sessions / openSeconds).toFixed(0)} sessions/s`);
  console.log(`tools/list across the sessions, 50 in flight: median ${median(latencies).toFixed(2)} ms, ${(sessions / listSeconds).toFixed(0)} calls/s`);
} finally {
  await Promise.allSettled(clients.map((client) => client.close()));
  server.kill("SIGTERM");
  await new Promise((resolve) => server.once("close", resolve));
  await rm(dir, { recursive: true, force: true });
}
