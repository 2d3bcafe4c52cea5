// The service short of memory: large uploads, large downloads and heads without bodies
// under an address-space limit. For each binary in QN_MCP_BIN (comma-separated, run one
// after the other):
//   1. HTTP: the server under `ulimit -v` QN_AS_LIMIT_KIB (1,536,000, i.e. 1,500 MiB), a
//      tracker on a thread of this process that serves a 26,214,400-byte (25 MiB)
//      attachment and takes uploads; for QN_SECONDS (60) s: 6 users each loop uploads at
//      the limit (add_issue_attachment of 26,214,400 bytes as base64, with
//      Content-Length), 6 users each loop downloads of the attachment
//      (get_issue_attachment), and one user keeps 400 heads on /mcp that announce
//      36,000,000 bytes and send nothing (a head the server closes is opened again);
//      every 500 ms /healthz is asked and the process checked. Reports: alive throughout
//      (else its signal or exit code and when), /healthz's answers, how every call ended
//      (served, a JSON-RPC or tool error, an HTTP status, no answer), the 500s, and the
//      peak VmSize and VmRSS. Target: alive, /healthz 200, every call answered, no 500.
//   2. stdio: the binary under `ulimit -v` QN_STDIO_AS_LIMIT_KIB (225,280, i.e. 220 MiB)
//      with one client keeping 2 uploads and 2 downloads in flight for QN_SECONDS: alive
//      throughout, how every call ended, the requests never answered, and the exit.
//
//   QN_MCP_BIN=/work/before/build/quorlan-mcp,build/quorlan-mcp node bench/low_memory.mjs
// QN_ROADS (http,stdio) picks the phases, QN_STDIO_CALLS (uploads,downloads) the stdio calls.
// Needs the sqlite3 command and bash. Every connection goes to 127.0.0.1; every call has
// a deadline of 120 s; the loops stop after QN_SECONDS and their calls in flight finish;
// only the servers this script started are stopped (by their pid).
import { spawn } from "node:child_process";
import crypto from "node:crypto";
import { once } from "node:events";
import { readFile } from "node:fs/promises";
import http from "node:http";
import net from "node:net";
import readline from "node:readline";
import { Worker, isMainThread, parentPort } from "node:worker_threads";

import { startBenchServer } from "./bench_server.mjs";
import { mcpHeaders, openSession, outcome, tally } from "./mcp_calls.mjs";

const setting = (name, fallback) => Number(process.env[name] ?? fallback);
const AS_LIMIT_KIB = setting("QN_AS_LIMIT_KIB", 1_536_000);
const STDIO_AS_LIMIT_KIB = setting("QN_STDIO_AS_LIMIT_KIB", 225_280);
const SECONDS = Math.min(setting("QN_SECONDS", 60), 300);
const ROADS = new Set((process.env.QN_ROADS ?? "http,stdio").split(",").map((road) => road.trim()));
const UPLOADERS = 6;
const DOWNLOADERS = 6;
const HEADS = 400;
const ANNOUNCED = 36_000_000;
const SIZE = 26_214_400;
const CALL_DEADLINE_MS = 120_000;
const CHECK_MS = 500;

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const mib = (kib) => `${(kib / 1024).toFixed(0)} MiB`;
const alive = (child) => child.exitCode === null && child.signalCode === null;

const call = (id, name, args) => JSON.stringify({ jsonrpc: "2.0", id, method: "tools/call", params: { name, arguments: args } });
// Made once, on the main thread only.
let uploadContent;
const upload = (id) => {
  uploadContent ??= crypto.randomBytes(SIZE).toString("base64");
  return call(id, "add_issue_attachment", { issue_id: "P-1", content: uploadContent, filename: "big.bin" });
};
const download = (id) => call(id, "get_issue_attachment", { issue_id: "P-1", attachment_id: "8-1" });

// The tracker: the attachment list (also the answer to an upload), the attachment's
// bytes, the signed-in user.
async function serveTracker() {
  const bytes = Buffer.alloc(SIZE);
  for (let i = 0; i < SIZE; i++) bytes[i] = (i * 2654435761) >>> 24;
  const list = JSON.stringify([{ id: "8-1", name: "big.bin", url: "/api/files/8-1", size: SIZE, mimeType: "application/octet-stream" }]);
  const user = JSON.stringify({ id: "1-2", login: "other", fullName: "Other", email: "o@example.com" });
  const server = http.createServer((request, response) => {
    request.resume();
    request.on("end", () => {
      const path = request.url.split("?")[0];
      const [type, body] = path.startsWith("/api/files/")
        ? ["application/octet-stream", bytes]
        : ["application/json", path === "/api/users/me" ? user : list];
      response.writeHead(200, { "Content-Type": type, "Content-Length": Buffer.byteLength(body) });
      response.end(body);
    });
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return `http://127.0.0.1:${server.address().port}`;
}

async function startTracker() {
  const worker = new Worker(new URL(import.meta.url));
  const [url] = await once(worker, "message");
  return { url, stop: () => worker.terminate() };
}

async function memory(pid) {
  try {
    const text = await readFile(`/proc/${pid}/status`, "utf8");
    const field = (name) => Number(new RegExp(`${name}:\\s+(\\d+)`).exec(text)?.[1] ?? NaN);
    return { size: field("VmSize"), rss: field("VmRSS") };
  } catch {
    return null;
  }
}

async function healthz(base) {
  try {
    return String((await fetch(`${base}/healthz`, { signal: AbortSignal.timeout(5000) })).status);
  } catch (error) {
    return `failed (${error.cause?.code ?? error.name})`;
  }
}

// One POST to /mcp on its own connection, with Content-Length; resolves with the status
// and text, or, when the connection fails, with the status of an answer that had come
// before (a refusal sent while the body was still going out, then a reset).
function send(port, headers, body) {
  return new Promise((resolve) => {
    let answered = null;
    const request = http.request(
      { host: "127.0.0.1", port, path: "/mcp", method: "POST", agent: false, timeout: CALL_DEADLINE_MS,
        headers: { ...headers, "Content-Length": body.length } },
      (response) => {
        answered = { status: response.statusCode, headers: response.headers, text: "" };
        response.setEncoding("utf8");
        response.on("data", (piece) => (answered.text += piece));
        response.on("end", () => resolve(answered));
        response.on("error", () => resolve(answered));
      },
    );
    request.on("error", (error) => resolve(answered ?? { status: 0, text: error.code ?? error.message }));
    request.on("timeout", () => request.destroy(new Error("timed out")));
    request.end(body);
  });
}

// One slot of the heads: a head announcing ANNOUNCED bytes on /mcp, nothing after it,
// opened again when the server closes it, until `ends`.
function keepHead(port, user, ends, counts) {
  return new Promise((resolve) => {
    const open = () => {
      if (performance.now() >= ends) return resolve();
      counts.opened++;
      const socket = net.connect({ host: "127.0.0.1", port });
      let status = null;
      socket.on("data", (data) => {
        status ??= /^HTTP\/1\.1 (\d{3})/.exec(data.toString("latin1"))?.[1] ?? "?";
      });
      socket.on("error", () => {});
      socket.on("close", () => {
        counts.ends.push(status ? `answered ${status}` : "closed");
        setTimeout(open, 100);
      });
      socket.setTimeout(Math.max(1, ends - performance.now()), () => socket.destroy());
      const headers = { ...mcpHeaders(user), Host: `127.0.0.1:${port}`, "Content-Length": ANNOUNCED };
      socket.write(`POST /mcp HTTP/1.1\r\n${Object.entries(headers).map(([n, v]) => `${n}: ${v}\r\n`).join("")}\r\n`);
    };
    open();
  });
}

// Phase 1.
async function overHttp(bin, tracker) {
  const users = Array.from({ length: UPLOADERS + DOWNLOADERS + 1 }, (_, i) => ({ id: i + 1, token: `low-${i + 1}`, login: `user${i + 1}` }));
  const uploaders = users.slice(0, UPLOADERS);
  const downloaders = users.slice(UPLOADERS, UPLOADERS + DOWNLOADERS);
  const holder = users.at(-1);
  const s = await startBenchServer(bin, "qn-low-memory-", { trackerUrl: tracker.url, users, addressSpaceKiB: AS_LIMIT_KIB });
  try {
    const sessions = new Map();
    for (const user of [...uploaders, ...downloaders]) sessions.set(user, await openSession(s.port, user));
    const start = await memory(s.server.pid);
    const started = performance.now();
    const ends = started + SECONDS * 1000;
    const uploads = [];
    const downloads = [];
    const UPLOAD = Buffer.from(upload(1));
    const DOWNLOAD = Buffer.from(download(1));
    const loop = (user, body, into) =>
      (async () => {
        for (let i = 0; performance.now() < ends && alive(s.server) && i < 10_000; i++)
          into.push(outcome(await send(s.port, mcpHeaders(user, sessions.get(user)), body)));
      })();
    const heads = { opened: 0, ends: [] };
    const health = [];
    let died = null;
    let peak = { ...start };
    const watch = (async () => {
      while (performance.now() < ends) {
        await pause(CHECK_MS);
        if (!alive(s.server)) {
          died ??= `${s.server.signalCode ?? `exit ${s.server.exitCode}`} after ${((performance.now() - started) / 1000).toFixed(0)} s`;
          break;
        }
        const now = await memory(s.server.pid);
        if (now) peak = { size: Math.max(peak.size, now.size), rss: Math.max(peak.rss, now.rss) };
        health.push(await healthz(s.base));
      }
    })();
    await Promise.all([
      ...uploaders.map((user) => loop(user, UPLOAD, uploads)),
      ...downloaders.map((user) => loop(user, DOWNLOAD, downloads)),
      ...Array.from({ length: HEADS }, () => keepHead(s.port, holder, ends, heads)),
      watch,
    ]);
    if (!alive(s.server)) died ??= `${s.server.signalCode ?? `exit ${s.server.exitCode}`}`;
    const all = [...uploads, ...downloads];
    return [
      `| the process | ${died ? `died: ${died}` : "alive throughout"} | VmSize ${mib(start.size)} → peak ${mib(peak.size)}, VmRSS peak ${mib(peak.rss)} |`,
      `| /healthz every ${CHECK_MS} ms | ${tally(health)} | |`,
      `| ${UPLOADERS} users looping uploads of 25 MiB | ${tally(uploads)} | |`,
      `| ${DOWNLOADERS} users looping downloads of 25 MiB | ${tally(downloads)} | |`,
      `| ${HEADS} heads of 36,000,000 bytes kept open | ${heads.opened} opened; ${tally(heads.ends)} | |`,
      `| calls answered 500 / not answered | ${all.filter((o) => o === "HTTP 500").length} / ${all.filter((o) => o.startsWith("failed") || o === "no answer").length} of ${all.length} | |`,
    ].join("\n");
  } finally {
    await s.stop();
  }
}

// Phase 2: one stdio client, 2 uploads and 2 downloads in flight.
async function overStdio(bin, tracker) {
  const child = spawn("bash", ["-c", `ulimit -v ${STDIO_AS_LIMIT_KIB} && exec "$0" "$@"`, bin, "--transport", "stdio"], {
    env: { PATH: process.env.PATH, QUORLAN_BASE_URL: `${tracker.url}/`, QUORLAN_TOKEN: "bench", QN_MCP_LOG: "" },
    stdio: ["pipe", "pipe", process.env.QN_STDIO_LOG ? "inherit" : "ignore"],
  });
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve(signal ?? `exit ${code}`)));
  let exit = null;
  exited.then((how) => (exit = how));
  child.stdin.on("error", () => {});
  const waiting = new Map();  // id → resolve
  const lines = readline.createInterface({ input: child.stdout, crlfDelay: Infinity });
  lines.on("line", (line) => {
    const id = /^\{"jsonrpc":"2\.0","id":(\d+)/.exec(line)?.[1] ?? /"id":(\d+)/.exec(line.slice(0, 256))?.[1];
    const resolve = waiting.get(Number(id));
    if (!resolve) return;
    waiting.delete(Number(id));
    const ends = line.slice(0, 4096) + line.slice(-4096);
    if (/"error":\{/.test(ends)) resolve(`error ${/"code":(-?\d+)/.exec(ends)?.[1]}`);
    else resolve(/"isError":true/.test(ends) ? "tool error" : "served");
  });
  let nextId = 1;
  const request = (make) => {
    const id = nextId++;
    return new Promise((resolve) => {
      waiting.set(id, resolve);
      child.stdin.write(`${make(id)}\n`);
      setTimeout(() => waiting.delete(id) && resolve("no answer"), CALL_DEADLINE_MS).unref();
      exited.then(() => waiting.delete(id) && resolve("no answer"));
    });
  };
  const started = performance.now();
  try {
    const init = await request((id) =>
      JSON.stringify({ jsonrpc: "2.0", id, method: "initialize",
                       params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "bench", version: "1" } } }));
    if (init !== "served") throw new Error(`initialize: ${init}`);
    child.stdin.write(`${JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" })}\n`);
    const ends = performance.now() + SECONDS * 1000;
    const uploads = [];
    const downloads = [];
    const loop = (make, into) =>
      (async () => {
        for (let i = 0; performance.now() < ends && exit === null && i < 10_000; i++) into.push(await request(make));
      })();
    const kinds = new Set((process.env.QN_STDIO_CALLS ?? "uploads,downloads").split(",").map((kind) => kind.trim()));
    await Promise.all([
      ...(kinds.has("uploads") ? [loop(upload, uploads), loop(upload, uploads)] : []),
      ...(kinds.has("downloads") ? [loop(download, downloads), loop(download, downloads)] : []),
    ]);
    const all = [...uploads, ...downloads];
    const lived = exit ? `ended (${exit}) after ${((performance.now() - started) / 1000).toFixed(0)} s` : "alive throughout";
    const took = ((performance.now() - started) / 1000).toFixed(0);
    return [
      `| the process | ${lived}; the calls' last answer after ${took} s | |`,
      `| 2 uploads of 25 MiB kept in flight | ${tally(uploads)} | |`,
      `| 2 downloads of 25 MiB kept in flight | ${tally(downloads)} | |`,
      `| requests not answered | ${all.filter((o) => o === "no answer").length} of ${all.length} | |`,
    ].join("\n");
  } finally {
    child.stdin.end();
    const timer = setTimeout(() => child.kill("SIGKILL"), 10000);
    await exited;
    clearTimeout(timer);
  }
}

if (!isMainThread) {
  parentPort.postMessage(await serveTracker());
} else {
  const bins = (process.env.QN_MCP_BIN ?? "").split(",").filter(Boolean);
  if (!bins.length) throw new Error("QN_MCP_BIN must name the server binary (or several, comma-separated)");
  const tracker = await startTracker();
  try {
    for (const bin of bins) {
      console.log(`\n${bin}\n`);
      if (ROADS.has("http")) {
        console.log(`| over HTTP under ulimit -v ${AS_LIMIT_KIB}, ${SECONDS} s | outcome | memory |`);
        console.log("|---|---|---|");
        console.log(await overHttp(bin, tracker));
      }
      if (ROADS.has("stdio")) {
        console.log(`\n| over stdio under ulimit -v ${STDIO_AS_LIMIT_KIB}, ${SECONDS} s | outcome | |`);
        console.log("|---|---|---|");
        console.log(await overStdio(bin, tracker));
      }
    }
  } finally {
    await tracker.stop();
  }
}
