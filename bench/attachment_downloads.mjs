// What a large download or upload costs the server, and what it costs other users. For
// each binary in QN_MCP_BIN (comma-separated, run one after the other, each phase on a
// fresh server with two signed-in users and a tracker in this process that serves a
// 26,214,400-byte (25 MiB) attachment and takes uploads):
//   1. one user downloads it DOWNLOADS times, one after the other, over HTTP and then
//      over stdio: the server's CPU (utime + stime from /proc/<pid>/stat) and the wall
//      time per download, and a digest of the first answer's bytes (the event stream's
//      body; the line on stdio), to compare binaries;
//   2. one user keeps 8 downloads running back to back (8 sessions, so that every event
//      loop serves one) for LOAD_SECONDS, while another user calls get_current_user and
//      a client asks /healthz, each every PROBE_MS: their latencies (p50, p99, max),
//      how the downloads ended, and the server's CPU over the phase; beside them the
//      tracker's own answer time for the user, which get_current_user includes;
//   3. one user uploads 25 MiB (34 MiB of base64 arguments) UPLOADS times, one after the
//      other, over HTTP: the server's CPU and the wall time per upload;
//   4. as 2, with one user keeping 2 uploads running back to back.
//
//   QN_MCP_BIN=/work/before/quorlan-mcp,build/quorlan-mcp node bench/attachment_downloads.mjs
// The tracker and the downloading user run on threads of their own, so that the
// probes' times are the server's, not this process's.
// Needs the sqlite3 command. Every connection goes to 127.0.0.1; every call has a
// deadline of 120 s; the load phase ends after LOAD_SECONDS (and its downloads finish).
import { spawn } from "node:child_process";
import crypto from "node:crypto";
import { once } from "node:events";
import { readFile, readdir, writeFile } from "node:fs/promises";
import { availableParallelism } from "node:os";
import http from "node:http";
import readline from "node:readline";
import { Worker, isMainThread, parentPort, workerData } from "node:worker_threads";

import { startBenchServer } from "./bench_server.mjs";
import { INITIALIZE, INITIALIZED, mcpHeaders, tally } from "./mcp_calls.mjs";

const SIZE = 26_214_400;
const DOWNLOADS = Number(process.env.DOWNLOADS ?? 5);
const UPLOADS = Number(process.env.UPLOADS ?? 5);
const LOAD_SECONDS = Number(process.env.LOAD_SECONDS ?? 30);
const PROBE_MS = 100;
const CALL_DEADLINE_MS = 120_000;
const USERS = [
  { id: 1, token: "downloads-hog", login: "hog" },
  { id: 2, token: "downloads-other", login: "other" },
];
const [HOG, OTHER] = USERS;

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const TICK_MS = 10;  // USER_HZ 100
// The process's (or one thread's) CPU time so far, in milliseconds.
async function cpuMs(pid, tid) {
  const stat = await readFile(tid ? `/proc/${pid}/task/${tid}/stat` : `/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return (Number(fields[11]) + Number(fields[12])) * TICK_MS;  // utime, stime
}
// The event loops' threads: started last, one per core, after the blocking pool's.
async function loopThreads(pid) {
  const tids = (await readdir(`/proc/${pid}/task`)).map(Number).sort((a, b) => a - b);
  return tids.slice(-availableParallelism());
}
const loopsCpuMs = async (pid, tids) => (await Promise.all(tids.map((tid) => cpuMs(pid, tid)))).reduce((a, b) => a + b, 0);

// The tracker: the attachment list, the attachment's bytes, the signed-in user.
async function serveTracker() {
  const bytes = Buffer.alloc(SIZE);
  for (let i = 0; i < SIZE; i++) bytes[i] = (i * 2654435761) >>> 24;
  const attachment = { id: "8-1", name: "big.bin", url: "/api/files/8-1", size: SIZE, mimeType: "application/octet-stream" };
  const list = JSON.stringify([attachment]);
  const user = JSON.stringify({ id: "1-2", login: "other", fullName: "Other", email: "o@example.com" });
  const server = http.createServer(async (request, response) => {
    request.resume();
    await once(request, "end");  // an upload is read whole before its answer
    const path = request.url.split("?")[0];
    if (path.startsWith("/api/files/")) {
      response.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": SIZE });
      response.end(bytes);
    } else if (path === "/api/users/me") {
      response.writeHead(200, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(user) });
      response.end(user);
    } else {
      response.writeHead(200, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(list) });
      response.end(list);
    }
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return `http://127.0.0.1:${server.address().port}`;
}

// The tracker on its thread; stop() ends it.
async function startTracker() {
  const worker = new Worker(new URL(import.meta.url), { workerData: { role: "tracker" } });
  const [url] = await once(worker, "message");
  return { url, stop: () => worker.terminate() };
}

// One request on its own connection; resolves with the status, the answer's first
// bytes and its length (the rest is counted, not kept), and with `digest` the SHA-256
// of the whole answer.
function request(port, method, path, headers, body, { digest = false } = {}) {
  return new Promise((resolve) => {
    const started = performance.now();
    const sent = http.request(
      { host: "127.0.0.1", port, path, method, agent: false, timeout: CALL_DEADLINE_MS,
        headers: body ? { ...headers, "Content-Length": Buffer.byteLength(body) } : headers },
      (response) => {
        let head = "";
        let length = 0;
        const hash = digest ? crypto.createHash("sha256") : null;
        response.on("data", (piece) => {
          if (head.length < 4096) head += piece.subarray(0, 4096 - head.length).toString("latin1");
          length += piece.length;
          hash?.update(piece);
        });
        const done = () =>
          resolve({ status: response.statusCode, headers: response.headers, head, length,
                    ms: performance.now() - started, digest: hash?.digest("hex").slice(0, 16) });
        response.on("end", done);
        response.on("error", done);
      },
    );
    sent.on("error", (error) => resolve({ status: 0, head: error.code ?? error.message, length: 0, ms: performance.now() - started }));
    sent.on("timeout", () => sent.destroy(new Error("timed out")));
    sent.end(body);
  });
}

const call = (id, name, args) => JSON.stringify({ jsonrpc: "2.0", id, method: "tools/call", params: { name, arguments: args } });
const download = (id) => call(id, "get_issue_attachment", { issue_id: "P-1", attachment_id: "8-1" });
// An upload at the limit; its content made once per thread.
let uploadContent;
const upload = (id) => {
  uploadContent ??= crypto.randomBytes(SIZE).toString("base64");
  return call(id, "add_issue_attachment", { issue_id: "P-1", content: uploadContent, filename: "big.bin" });
};

async function openSession(port, user) {
  const init = await request(port, "POST", "/mcp", mcpHeaders(user), INITIALIZE);
  const session = init.headers?.["mcp-session-id"];
  if (!session) throw new Error(`initialize failed: ${init.status} ${init.head}`);
  await request(port, "POST", "/mcp", mcpHeaders(user, session), INITIALIZED);
  return session;
}

// How one call ended: "ok", the error, or the HTTP refusal; a download is ok only with
// its whole text (more than the base64 of the bytes).
function outcome(reply, minimum = 0) {
  if (reply.status === 0) return `failed: ${reply.head}`;
  if (reply.status !== 200) return `HTTP ${reply.status}`;
  if (/"error":\{/.test(reply.head)) return `error: ${/"message":"([^"]*)"/.exec(reply.head)?.[1]}`;
  if (/"isError":true/.test(reply.head)) return "tool error";
  if (!/"result":\{/.test(reply.head)) return "no answer";
  if (reply.length < minimum) return "cut short";
  return "ok";
}
const DOWNLOAD_TEXT = Math.ceil(SIZE / 3) * 4;

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];
const latencies = (replies) => {
  const ms = replies.map((r) => r.ms).sort((a, b) => a - b);
  if (!ms.length) return "none";
  return `p50 ${quantile(ms, 0.5).toFixed(1)} / p99 ${quantile(ms, 0.99).toFixed(1)} / max ${ms.at(-1).toFixed(1)} ms (${ms.length})`;
};

// With PERF_OUT set, `perf record` (DWARF call graphs) samples the server during a
// phase into PERF_OUT-<phase>.data; the loops' thread ids go beside it.
function startProfile(pid, phase) {
  if (!process.env.PERF_OUT) return null;
  const out = `${process.env.PERF_OUT}-${phase}`;
  const perf = spawn("perf", ["record", "-q", "-F", "499", "--call-graph", "dwarf,16384", "-p", String(pid), "-o", `${out}.data`],
                     { stdio: "inherit" });
  const exited = once(perf, "exit");
  loopThreads(pid).then((tids) => writeFile(`${out}.loops`, tids.join(",")));
  return { stop: async () => { perf.kill("SIGINT"); await exited; } };
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const sequentialRow = (what, road, outcomes, cpu, wall, digest, loops) =>
  `| ${outcomes.length} ${what} of 25 MiB over ${road}, one after the other${digest ? ` (answer ${digest})` : ""} | ` +
  `${tally(outcomes)} | ${median(cpu).toFixed(0)} ms (min ${Math.min(...cpu)}, max ${Math.max(...cpu)})` +
  `${loops ? `, on the event loops ${median(loops).toFixed(0)} ms` : ""} | ${median(wall).toFixed(0)} ms |`;

// Phase 1 over HTTP (downloads), and phase 3 (uploads).
async function sequential(bin, tracker, uploads = false) {
  const s = await startBenchServer(bin, "qn-downloads-", { trackerUrl: tracker.url, users: USERS });
  try {
    const session = await openSession(s.port, HOG);
    const tids = await loopThreads(s.server.pid);
    const profile = startProfile(s.server.pid, uploads ? "uploads" : "downloads");
    const cpu = [];
    const loops = [];
    const wall = [];
    const outcomes = [];
    let digest;
    for (let i = 0; i < (uploads ? UPLOADS : DOWNLOADS); i++) {
      const body = uploads ? upload(1) : download(1);
      const before = await cpuMs(s.server.pid);
      const loopsBefore = await loopsCpuMs(s.server.pid, tids);
      const reply = await request(s.port, "POST", "/mcp", mcpHeaders(HOG, session), body, { digest: i === 0 && !uploads });
      await pause(200);  // the payload's memory given back
      cpu.push((await cpuMs(s.server.pid)) - before);
      loops.push((await loopsCpuMs(s.server.pid, tids)) - loopsBefore);
      wall.push(reply.ms);
      outcomes.push(outcome(reply, uploads ? 0 : DOWNLOAD_TEXT));
      digest ??= reply.digest;
    }
    await profile?.stop();
    return sequentialRow(uploads ? "uploads" : "downloads", "HTTP", outcomes, cpu, wall, digest, loops);
  } finally {
    await s.stop();
  }
}

// Phase 1 over stdio: the binary started by this process, ended by its pid.
async function sequentialStdio(bin, tracker) {
  const child = spawn(bin, ["--transport", "stdio"], {
    env: { PATH: process.env.PATH, QUORLAN_BASE_URL: `${tracker.url}/`, QUORLAN_TOKEN: "bench", QN_MCP_LOG: "" },
    stdio: ["pipe", "pipe", "inherit"],
  });
  const exited = new Promise((resolve) => child.once("exit", resolve));
  const lines = readline.createInterface({ input: child.stdout, crlfDelay: Infinity })[Symbol.asyncIterator]();
  const send = (message) => child.stdin.write(`${typeof message === "string" ? message : JSON.stringify(message)}\n`);
  const answer = async () => {
    const next = await Promise.race([lines.next(), pause(CALL_DEADLINE_MS).then(() => ({ done: true }))]);
    return next.done ? null : next.value;
  };
  try {
    send({ jsonrpc: "2.0", id: 0, method: "initialize",
           params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "bench", version: "1" } } });
    if (!(await answer())) throw new Error("no answer to initialize over stdio");
    send({ jsonrpc: "2.0", method: "notifications/initialized" });
    const cpu = [];
    const wall = [];
    const outcomes = [];
    let digest;
    for (let i = 0; i < DOWNLOADS; i++) {
      const before = await cpuMs(child.pid);
      const started = performance.now();
      send(download(1));
      const line = await answer();
      wall.push(performance.now() - started);
      await pause(200);
      cpu.push((await cpuMs(child.pid)) - before);
      const head = line?.slice(0, 4096) ?? "";
      outcomes.push(line === null ? "no answer" : outcome({ status: 200, head, length: line.length }, DOWNLOAD_TEXT));
      digest ??= line === null ? "-" : crypto.createHash("sha256").update(`${line}\n`).digest("hex").slice(0, 16);
    }
    return sequentialRow("downloads", "stdio", outcomes, cpu, wall, digest);
  } finally {
    child.stdin.end();
    const timer = setTimeout(() => child.kill("SIGKILL"), 10000);
    await exited;
    clearTimeout(timer);
  }
}

// Phase 2 (8 downloads), and phase 4 (2 uploads).
async function underLoad(bin, tracker, role = "downloads", count = 8) {
  const s = await startBenchServer(bin, "qn-downloads-", { trackerUrl: tracker.url, users: USERS });
  try {
    const hogSessions = [];
    for (let i = 0; i < count; i++) hogSessions.push(await openSession(s.port, HOG));
    const otherSession = await openSession(s.port, OTHER);
    // The same calls on an idle server, for comparison.
    const idle = [];
    for (let i = 0; i < 50; i++) {
      idle.push(await request(s.port, "POST", "/mcp", mcpHeaders(OTHER, otherSession), call(i + 1, "get_current_user", {})));
      await pause(20);
    }
    const cpuBefore = await cpuMs(s.server.pid);
    const started = performance.now();
    const ends = started + LOAD_SECONDS * 1000;
    const downloader = new Worker(new URL(import.meta.url), {
      workerData: { role, port: s.port, sessions: hogSessions, ms: LOAD_SECONDS * 1000 },
    });
    const workers = [once(downloader, "message").then(([outcomes]) => outcomes)];
    const calls = [];
    const health = [];
    const direct = [];
    const trackerPort = Number(new URL(tracker.url).port);
    const probes = (async () => {
      await pause(2000);  // the downloads under way
      for (let i = 0; performance.now() < ends && i < 100_000; i++) {
        const [reply, healthz, own] = await Promise.all([
          request(s.port, "POST", "/mcp", mcpHeaders(OTHER, otherSession), call(i + 1, "get_current_user", {})),
          request(s.port, "GET", "/healthz", {}),
          request(trackerPort, "GET", "/api/users/me", {}),
        ]);
        calls.push({ ms: reply.ms, outcome: outcome(reply) });
        health.push({ ms: healthz.ms, outcome: healthz.status === 200 ? "ok" : `HTTP ${healthz.status}` });
        direct.push({ ms: own.ms, outcome: own.status === 200 ? "ok" : `HTTP ${own.status}` });
        await pause(PROBE_MS);
      }
    })();
    const [downloads] = await Promise.all([...workers, probes]);
    const seconds = (performance.now() - started) / 1000;
    const cpu = ((await cpuMs(s.server.pid)) - cpuBefore) / 1000;
    return [
      `| ${count} ${role} kept running (${seconds.toFixed(0)} s) | ${tally(downloads)} | ${cpu.toFixed(1)} s of CPU | |`,
      `| another user's get_current_user on the idle server, before | ${tally(idle.map((r) => outcome(r)))} | ${latencies(idle)} | |`,
      `| another user's get_current_user meanwhile | ${tally(calls.map((c) => c.outcome))} | ${latencies(calls)} | |`,
      `| /healthz meanwhile | ${tally(health.map((h) => h.outcome))} | ${latencies(health)} | |`,
      `| the tracker's own /api/users/me meanwhile (not the server) | ${tally(direct.map((h) => h.outcome))} | ${latencies(direct)} | |`,
    ].join("\n");
  } finally {
    await s.stop();
  }
}

// One user keeping a download (or an upload) running on each of its sessions until `ms`
// have passed; posts how they ended.
async function keepCalling({ role, port, sessions, ms }) {
  const uploads = role === "uploads";
  if (uploads) upload(0);  // the content made before the clock starts
  const ends = performance.now() + ms;
  const outcomes = [];
  await Promise.all(sessions.map(async (session, w) => {
    for (let i = 0; performance.now() < ends && i < 10_000; i++) {
      const body = uploads ? upload(1000 * w + i) : download(1000 * w + i);
      outcomes.push(outcome(await request(port, "POST", "/mcp", mcpHeaders(HOG, session), body), uploads ? 0 : DOWNLOAD_TEXT));
    }
  }));
  return outcomes;
}

if (!isMainThread) {
  if (workerData.role === "tracker") parentPort.postMessage(await serveTracker());
  else parentPort.postMessage(await keepCalling(workerData));
} else {
const bins = (process.env.QN_MCP_BIN ?? "").split(",").filter(Boolean);
if (!bins.length) throw new Error("QN_MCP_BIN must name the server binary (or several, comma-separated)");
const tracker = await startTracker();
try {
  for (const bin of bins) {
    console.log(`\n${bin}\n`);
    console.log("| phase | outcome | server CPU per download, or latency | wall per download |");
    console.log("|---|---|---|---|");
    console.log(await sequential(bin, tracker));
    console.log(await sequentialStdio(bin, tracker));
    console.log(await underLoad(bin, tracker));
    console.log(await sequential(bin, tracker, true));
    console.log(await underLoad(bin, tracker, "uploads", 2));
  }
} finally {
  await tracker.stop();
}
}
