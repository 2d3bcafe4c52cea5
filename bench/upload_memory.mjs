// Peak memory of large payloads over HTTP: N add_issue_attachment calls at the upload
// limit (26,214,400 bytes, sent as base64) at once, then one get_issue_attachment of
// 25 MiB, against a small tracker in this process that takes uploads and serves the
// file. Each call has its own session. Reports, per binary, the server's peak resident
// memory (VmHWM, reset before each phase), how every call ended, and whether the
// process is still alive.
//
//   QN_MCP_BIN=build/quorlan-mcp [QN_MCP_BASE_BIN=/path/to/before] \
//     node bench/upload_memory.mjs [counts=32,100] [base counts=the same]
// The base binary, when given, runs first (an unbounded one may need several GiB for
// 100 uploads: give it fewer). Needs the sqlite3 command; root (or the
// server's owner) to reset the peak.
import { execFileSync, spawn } from "node:child_process";
import crypto from "node:crypto";
import { once } from "node:events";
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import http from "node:http";
import os from "node:os";
import path from "node:path";

import { quote, seal, sha256 } from "../tests/e2e/store.mjs";

const countList = (text) => text.split(",").map((n) => Math.min(Number(n), 200));
const counts = countList(process.argv[2] ?? "32,100");
const binaries = [
  ["before", process.env.QN_MCP_BASE_BIN, countList(process.argv[3] ?? process.argv[2] ?? "32,100")],
  ["after", process.env.QN_MCP_BIN, counts],
].filter(([, bin]) => bin);
if (!process.env.QN_MCP_BIN) throw new Error("QN_MCP_BIN must name the server binary");

const LIMIT = 26_214_400;
const DOWNLOAD = 25 * 1024 * 1024;
const TOKEN = "bench-token";
const CALL_DEADLINE_MS = 120_000;

const status = async (pid) => readFile(`/proc/${pid}/status`, "utf8");
const mib = (text, field) => Number(new RegExp(`${field}:\\s+(\\d+)`).exec(text)[1]) / 1024;
const resetPeak = (pid) => writeFile(`/proc/${pid}/clear_refs`, "5");
const alive = (child) => child.exitCode === null && child.signalCode === null;

// The tracker: takes (and drops) uploads, lists one attachment, serves its bytes.
async function startTracker() {
  const file = Buffer.alloc(DOWNLOAD, "z");
  const attachment = { id: "8-1", name: "big.bin", url: "/api/files/8-1", size: DOWNLOAD, mimeType: "application/octet-stream" };
  const server = http.createServer((request, response) => {
    request.on("data", () => {});
    request.on("end", () => {
      if (request.url.startsWith("/api/files/")) {
        response.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": file.length });
        response.end(file);
        return;
      }
      const body = JSON.stringify([attachment]);
      response.writeHead(200, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) });
      response.end(body);
    });
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return { server, baseUrl: `http://127.0.0.1:${server.address().port}` };
}

// The binary over HTTP on a fresh store holding one signed-in user.
async function startServer(bin, trackerUrl) {
  const dir = await mkdtemp(path.join(os.tmpdir(), "qn-upload-mem-"));
  const dbFile = path.join(dir, "store.db");
  const port = 20000 + Math.floor(Math.random() * 20000);
  const base = `http://127.0.0.1:${port}`;
  const masterKey = crypto.randomBytes(32);
  const child = spawn(bin, ["--transport", "http"], {
    env: {
      PATH: process.env.PATH,
      QUORLAN_BASE_URL: `${trackerUrl}/`,
      QN_MCP_PUBLIC_BASE_URL: base,
      QN_MCP_BIND_ADDR: `127.0.0.1:${port}`,
      QN_MCP_DATABASE_URL: `sqlite://${dbFile}`,
      QN_MCP_MASTER_KEY: masterKey.toString("base64"),
      QN_MCP_SESSION_KEY: crypto.randomBytes(32).toString("base64"),
      QN_MCP_OSTRUM_ISSUER: "http://127.0.0.1:9",
      QN_MCP_OSTRUM_CLIENT_ID: "bench",
      QN_MCP_LOG: "error",
      NO_COLOR: "1",
    },
    stdio: ["ignore", "ignore", "inherit"],
  });
  const stop = async () => {
    if (alive(child)) {
      child.kill("SIGTERM");
      await once(child, "close");
    }
    await rm(dir, { recursive: true, force: true });
  };
  for (let i = 0; ; i++) {
    try {
      if ((await fetch(`${base}/healthz`)).ok) break;
    } catch {
      if (i > 150 || !alive(child)) {
        await stop();
        throw new Error("the server did not come up");
      }
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }
  const now = Math.floor(Date.now() / 1000);
  execFileSync("sqlite3", [dbFile], {
    input:
      `PRAGMA busy_timeout = 5000;\n` +
      `INSERT INTO oauth_clients (client_id, redirect_uris, created_at) VALUES ('bench', '[]', ${now});\n` +
      `INSERT INTO users (id, ostrum_user_id, status, created_at) VALUES (1, 'bench', 'active', ${now});\n` +
      `INSERT INTO access_tokens (token_hash, client_id, user_id, scope, expires_at) VALUES ` +
      `(${quote(sha256(TOKEN))}, 'bench', 1, 'offline_access', ${now + 86400});\n` +
      `INSERT INTO ostrum_tokens (user_id, access_token_enc, updated_at) VALUES ` +
      `(1, X'${seal(masterKey, "bench-ostrum-token").toString("hex")}', ${now});\n`,
  });
  return { child, base, stop };
}

const headers = {
  Authorization: `Bearer ${TOKEN}`,
  "Content-Type": "application/json",
  Accept: "application/json, text/event-stream",
};

async function openSession(base) {
  const init = await fetch(`${base}/mcp`, {
    method: "POST",
    headers,
    body: JSON.stringify({
      jsonrpc: "2.0",
      id: 0,
      method: "initialize",
      params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "bench", version: "1" } },
    }),
  });
  await init.text();
  const session = init.headers.get("mcp-session-id");
  const done = await fetch(`${base}/mcp`, {
    method: "POST",
    headers: { ...headers, "Mcp-Session-Id": session },
    body: JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" }),
  });
  await done.text();
  return session;
}

// How one call ended: "ok", the tool's or JSON-RPC error text, or the HTTP refusal.
async function call(base, session, body) {
  try {
    const response = await fetch(`${base}/mcp`, {
      method: "POST",
      headers: { ...headers, "Mcp-Session-Id": session },
      body,
      signal: AbortSignal.timeout(CALL_DEADLINE_MS),
    });
    const text = await response.text();
    if (response.status !== 200) return `HTTP ${response.status}: ${text}`;
    const data = /^data: (.*)$/m.exec(text);
    if (!data) return "no answer";
    const message = JSON.parse(data[1]);
    if (message.error) return `error ${message.error.code}: ${message.error.message}`;
    if (message.result?.isError) return `tool error: ${message.result.content?.[0]?.text}`;
    return "ok";
  } catch (error) {
    return `failed: ${error.cause?.code ?? error.name}`;
  }
}

const tally = (outcomes) => {
  const counted = new Map();
  for (const outcome of outcomes) counted.set(outcome, (counted.get(outcome) ?? 0) + 1);
  return [...counted].map(([outcome, n]) => `${n} × ${outcome}`).join("; ");
};

const message = (name, args) =>
  Buffer.from(JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/call", params: { name, arguments: args } }));

const upload = message("add_issue_attachment", {
  issue_id: "P-1",
  content: crypto.randomBytes(LIMIT).toString("base64"),
  filename: "big.bin",
});
const download = message("get_issue_attachment", { issue_id: "P-1", attachment_id: "8-1" });

const tracker = await startTracker();
try {
  for (const [label, bin, phases] of binaries) {
    const server = await startServer(bin, tracker.baseUrl);
    try {
      const rest = mib(await status(server.child.pid), "VmRSS");
      console.log(`${label} (${bin}): at rest ${rest.toFixed(1)} MiB`);
      for (const count of phases) {
        const sessions = [];
        for (let i = 0; i < count; i++) sessions.push(await openSession(server.base));
        await resetPeak(server.child.pid);
        const outcomes = await Promise.all(sessions.map((session) => call(server.base, session, upload)));
        const peak = alive(server.child) ? `${mib(await status(server.child.pid), "VmHWM").toFixed(1)} MiB` : "n/a";
        console.log(`  ${count} uploads at the limit at once: peak ${peak}; ${tally(outcomes)}; process ${alive(server.child) ? "alive" : "DIED"}`);
        if (!alive(server.child)) break;
      }
      if (alive(server.child)) {
        const session = await openSession(server.base);
        await resetPeak(server.child.pid);
        const outcome = await call(server.base, session, download);
        console.log(`  one 25 MiB download: peak ${mib(await status(server.child.pid), "VmHWM").toFixed(1)} MiB; ${outcome}`);
      }
    } finally {
      await server.stop();
    }
  }
} finally {
  tracker.server.close();
  tracker.server.closeAllConnections?.();
}
