// Peak memory of large payloads over HTTP: N add_issue_attachment calls at the upload
// limit (26,214,400 bytes, sent as base64) at once, then one get_issue_attachment of
// 25 MiB, then three downloads of a file listed without a size whose bytes the tracker
// holds back for a while, with one upload sent while they wait; against a small tracker
// in this process that takes uploads and serves the files. Each call has its own
// session. Reports, per binary, the server's peak resident memory (VmHWM, reset before
// each phase), how every call ended, and whether the process is still alive.
//
//   QN_MCP_BIN=build/quorlan-mcp [QN_MCP_BASE_BIN=/path/to/before] \
//     node bench/upload_memory.mjs [counts=32,100] [base counts=the same]
// The base binary, when given, runs first (an unbounded one may need several GiB for
// 100 uploads: give it fewer). Needs the sqlite3 command; root (or the
// server's owner) to reset the peak.
import crypto from "node:crypto";
import { once } from "node:events";
import { readFile, writeFile } from "node:fs/promises";
import http from "node:http";

import { startBenchServer } from "./bench_server.mjs";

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
const UNLISTED_DOWNLOADS = 3;
const UNLISTED_HOLD_MS = 3_000;  // the tracker's wait before it sends the unlisted file

const status = async (pid) => readFile(`/proc/${pid}/status`, "utf8");
const mib = (text, field) => Number(new RegExp(`${field}:\\s+(\\d+)`).exec(text)[1]) / 1024;
const resetPeak = (pid) => writeFile(`/proc/${pid}/clear_refs`, "5");
const alive = (child) => child.exitCode === null && child.signalCode === null;

// The tracker: takes (and drops) uploads, lists two attachments (one without a size),
// serves their bytes (the unlisted one's after a wait).
async function startTracker() {
  const file = Buffer.alloc(DOWNLOAD, "z");
  const attachments = [
    { id: "8-1", name: "big.bin", url: "/api/files/8-1", size: DOWNLOAD, mimeType: "application/octet-stream" },
    { id: "8-2", name: "unlisted.bin", url: "/api/files/8-2", mimeType: "application/octet-stream" },
  ];
  const server = http.createServer((request, response) => {
    request.on("data", () => {});
    request.on("end", () => {
      if (request.url.startsWith("/api/files/")) {
        const send = () => {
          response.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": file.length });
          response.end(file);
        };
        if (request.url.startsWith("/api/files/8-2")) setTimeout(send, UNLISTED_HOLD_MS);
        else send();
        return;
      }
      const body = JSON.stringify(attachments);
      response.writeHead(200, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) });
      response.end(body);
    });
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return { server, baseUrl: `http://127.0.0.1:${server.address().port}` };
}

// The binary over HTTP on a fresh store holding one signed-in user.
const startServer = (bin, trackerUrl) =>
  startBenchServer(bin, "qn-upload-mem-", { trackerUrl, users: [{ id: 1, token: TOKEN, login: "bench" }] });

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
const unlistedDownload = message("get_issue_attachment", { issue_id: "P-1", attachment_id: "8-2" });

const tracker = await startTracker();
try {
  for (const [label, bin, phases] of binaries) {
    const server = await startServer(bin, tracker.baseUrl);
    try {
      const rest = mib(await status(server.server.pid), "VmRSS");
      console.log(`${label} (${bin}): at rest ${rest.toFixed(1)} MiB`);
      for (const count of phases) {
        const sessions = [];
        for (let i = 0; i < count; i++) sessions.push(await openSession(server.base));
        await resetPeak(server.server.pid);
        const outcomes = await Promise.all(sessions.map((session) => call(server.base, session, upload)));
        const peak = alive(server.server) ? `${mib(await status(server.server.pid), "VmHWM").toFixed(1)} MiB` : "n/a";
        console.log(`  ${count} uploads at the limit at once: peak ${peak}; ${tally(outcomes)}; process ${alive(server.server) ? "alive" : "DIED"}`);
        if (!alive(server.server)) break;
      }
      if (alive(server.server)) {
        const session = await openSession(server.base);
        await resetPeak(server.server.pid);
        const outcome = await call(server.base, session, download);
        console.log(`  one 25 MiB download: peak ${mib(await status(server.server.pid), "VmHWM").toFixed(1)} MiB; ${outcome}`);
      }
      if (alive(server.server)) {
        const sessions = [];
        for (let i = 0; i <= UNLISTED_DOWNLOADS; i++) sessions.push(await openSession(server.base));
        await resetPeak(server.server.pid);
        const downloads = sessions.slice(1).map((session) => call(server.base, session, unlistedDownload));
        // The downloads have their listing and wait for the bytes.
        await new Promise((resolve) => setTimeout(resolve, UNLISTED_HOLD_MS / 3));
        const uploaded = await call(server.base, sessions[0], upload);
        const outcomes = await Promise.all(downloads);
        console.log(`  ${UNLISTED_DOWNLOADS} unlisted 25 MiB downloads, one upload while they wait: peak ${mib(await status(server.server.pid), "VmHWM").toFixed(1)} MiB; downloads: ${tally(outcomes)}; upload: ${uploaded}`);
      }
    } finally {
      await server.stop();
    }
  }
} finally {
  tracker.server.close();
  tracker.server.closeAllConnections?.();
}
