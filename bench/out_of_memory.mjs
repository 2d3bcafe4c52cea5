// Allocations that fail: the binary under an address-space limit, on both roads. For
// each binary given (label=path, run one after the other):
//   1. stdio, four lines (initialize, notifications/initialized, tools/list, tools/call
//      get_current_user) under `prlimit --as` of 56 to 100 MB (every 2 MB; QN_RUNS runs
//      each, default 1): runs ended by a signal, requests never answered.
//   2. stdio, 600 get_current_user calls and 100 pings written at once under 60, 80,
//      100 and 120 MiB: the same.
//   3. HTTP under `ulimit -v` of 500 to 506 MB (every 2 MB) for QN_SECONDS (20) s each:
//      (a) 16 clients in a loop over OAuth and admin routes (/register, /authorize,
//      /token, discovery, /admin, /healthz); (b) 16 clients in a loop of bearer /mcp
//      calls (get_current_user, ping) in sessions of their own. Reports whether the
//      process lived, the answers by status, the requests never answered, and the 500s.
//   4. HTTP under 1,500 MiB: 8,000 connections each send 60 KB of a head that never
//      ends, held for QN_SECONDS, while /healthz is asked every 250 ms: alive, /healthz
//      answers, 500s.
// The tracker is bench/fast_tracker.mjs (current user only). Every connection goes to
// 127.0.0.1; every run is bounded in time; only processes this script started are
// stopped, by their pid.
//
//   node bench/out_of_memory.mjs before=/work/ref-dd2f840/build/quorlan-mcp after=build/quorlan-mcp
// QN_PARTS (1,2,3,4) picks the parts.
import { spawn } from "node:child_process";
import http from "node:http";
import net from "node:net";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

import { startBenchServer } from "./bench_server.mjs";
import { INITIALIZE as HTTP_INITIALIZE, INITIALIZED as HTTP_INITIALIZED, mcpHeaders, post, tally } from "./mcp_calls.mjs";

const setting = (name, fallback) => Number(process.env[name] ?? fallback);
const RUNS = Math.min(setting("QN_RUNS", 1), 10);
const SECONDS = Math.min(setting("QN_SECONDS", 20), 120);
const PARTS = new Set((process.env.QN_PARTS ?? "1,2,3,4").split(",").map((p) => p.trim()));
const MB = 1_000_000;
const MiB = 1024 * 1024;

const binaries = process.argv.slice(2).map((arg) => {
  const at = arg.indexOf("=");
  return at < 0 ? { label: arg, bin: arg } : { label: arg.slice(0, at), bin: arg.slice(at + 1) };
});
if (!binaries.length) throw new Error("name at least one binary: label=path");
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The fast tracker, as a child process; its base URL.
async function startTracker() {
  const child = spawn(process.execPath, [fileURLToPath(new URL("./fast_tracker.mjs", import.meta.url)), "2"], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  const lines = readline.createInterface({ input: child.stdout });
  const [url] = await new Promise((resolve) => lines.once("line", (l) => resolve([l.trim()])));
  return { url, stop: () => child.stdin.end() };
}

const line = (obj) => JSON.stringify(obj) + "\n";
const INIT = line({
  jsonrpc: "2.0", id: 1, method: "initialize",
  params: { protocolVersion: "2025-11-25", capabilities: {}, clientInfo: { name: "bench", version: "1" } },
});
const INITIALIZED = line({ jsonrpc: "2.0", method: "notifications/initialized" });
const me = (id) => line({ jsonrpc: "2.0", id, method: "tools/call", params: { name: "get_current_user", arguments: {} } });
const ping = (id) => line({ jsonrpc: "2.0", id, method: "ping" });

// The binary on stdio under `bytes` of address space: writes `input`, keeps the input
// open until every id in `ids` is answered or `ms` pass, then closes it; SIGKILL by pid
// when it overstays. Resolves with the ids answered, the signal and the exit code.
function stdioRun(bin, trackerUrl, bytes, input, ids, ms = 20_000) {
  return new Promise((resolve) => {
    const child = spawn("prlimit", [`--as=${bytes}`, bin, "--transport", "stdio"], {
      env: { PATH: process.env.PATH, QUORLAN_BASE_URL: `${trackerUrl}/`, QUORLAN_TOKEN: "bench", QN_MCP_LOG: "" },
      stdio: ["pipe", "pipe", "ignore"],
    });
    const answered = new Set();
    let errors = 0;
    readline.createInterface({ input: child.stdout }).on("line", (l) => {
      try {
        const message = JSON.parse(l);
        answered.add(message.id);
        if (message.error) errors++;
      } catch {}
      if (ids.every((id) => answered.has(id))) child.stdin.end();
    });
    child.stdin.on("error", () => {});
    const timer = setTimeout(() => {
      child.stdin.end();
      setTimeout(() => child.exitCode === null && child.signalCode === null && process.kill(child.pid, "SIGKILL"), 3000);
    }, ms);
    child.on("exit", (code, signal) => {
      clearTimeout(timer);
      resolve({ unanswered: ids.filter((id) => !answered.has(id)).length, errors, code, signal });
    });
    child.stdin.write(input);
  });
}

function stdioReport(label, limit, runs) {
  const signals = runs.filter((r) => r.signal).map((r) => r.signal);
  const unanswered = runs.reduce((n, r) => n + r.unanswered, 0);
  const errors = runs.reduce((n, r) => n + r.errors, 0);
  const exits = tally(runs.map((r) => (r.signal ? r.signal : `exit ${r.code}`)));
  console.log(`${label}\t${limit}\tsignals ${signals.length}\tunanswered ${unanswered}\terror answers ${errors}\t${exits}`);
  return { signals: signals.length, unanswered };
}

async function stdioParts(tracker) {
  if (PARTS.has("1")) {
    console.log("## stdio: four lines under prlimit --as 56..100 MB");
    const input = INIT + INITIALIZED + line({ jsonrpc: "2.0", id: 2, method: "tools/list" }) + me(3);
    for (const { label, bin } of binaries) {
      const all = [];
      for (let mb = 56; mb <= 100; mb += 2)
        for (let run = 0; run < RUNS; run++) all.push({ mb, ...(await stdioRun(bin, tracker.url, mb * MB, input, [1, 2, 3])) });
      const bad = all.filter((r) => r.signal || r.unanswered);
      stdioReport(label, "56..100 MB", all);
      if (bad.length) console.log(`${label}\tfailing limits: ${[...new Set(bad.map((r) => r.mb))].join(", ")} MB`);
    }
  }
  if (PARTS.has("2")) {
    console.log("## stdio: 600 calls + 100 pings at once");
    let input = INIT + INITIALIZED;
    const ids = [1];
    for (let i = 0; i < 700; i++) {
      const id = 10 + i;
      ids.push(id);
      input += i % 7 === 6 ? ping(id) : me(id);
    }
    for (const mib of [60, 80, 100, 120])
      for (const { label, bin } of binaries) {
        const runs = [];
        for (let run = 0; run < RUNS; run++) runs.push(await stdioRun(bin, tracker.url, mib * MiB, input, ids, 30_000));
        stdioReport(label, `${mib} MiB`, runs);
      }
  }
}

// One plain HTTP request; resolves with its status, 0 when no answer came.
function request(port, method, path, headers = {}, body = "") {
  return new Promise((resolve) => {
    const r = http.request(
      { host: "127.0.0.1", port, method, path, agent: false, timeout: 30_000, headers: { ...headers, "Content-Length": Buffer.byteLength(body) } },
      (response) => {
        response.resume();
        response.on("end", () => resolve(response.statusCode));
        response.on("error", () => resolve(response.statusCode));
      },
    );
    r.on("error", () => resolve(0));
    r.on("timeout", () => r.destroy(new Error("timed out")));
    r.end(body);
  });
}

const REGISTER = JSON.stringify({ redirect_uris: ["http://127.0.0.1:7777/cb"], client_name: "bench" });
const oauthSteps = [
  (port) => request(port, "POST", "/register", { "Content-Type": "application/json" }, REGISTER),
  (port) => request(port, "GET", "/authorize?response_type=code&client_id=bench&redirect_uri=http%3A%2F%2F127.0.0.1%3A7777%2Fcb&code_challenge=abcdefghijabcdefghijabcdefghijabcdefghijabc&code_challenge_method=S256&state=s"),
  (port) => request(port, "POST", "/token", { "Content-Type": "application/x-www-form-urlencoded" }, "grant_type=authorization_code&code=nope&client_id=bench&redirect_uri=x&code_verifier=y"),
  (port) => request(port, "GET", "/.well-known/oauth-authorization-server"),
  (port) => request(port, "GET", "/admin"),
  (port) => request(port, "GET", "/healthz"),
];

// A session of its own (an initialize refused is counted, and tried again after
// 500 ms), then calls and pings until the deadline or the server's end.
async function mcpLoop(port, user, until, statuses, running) {
  let session;
  while (!session && Date.now() < until && running()) {
    const init = await post(port, mcpHeaders(user), Buffer.from(HTTP_INITIALIZE), { timeout: 30_000 });
    session = init.headers?.["mcp-session-id"];
    if (!session) {
      statuses.push(init.status);
      await pause(500);
    }
  }
  if (!session) return;
  await post(port, mcpHeaders(user, session), Buffer.from(HTTP_INITIALIZED), { timeout: 30_000 });
  for (let id = 1; Date.now() < until && running(); id++) {
    const body = id % 4 === 0
      ? JSON.stringify({ jsonrpc: "2.0", id, method: "ping" })
      : JSON.stringify({ jsonrpc: "2.0", id, method: "tools/call", params: { name: "get_current_user", arguments: {} } });
    const reply = await post(port, mcpHeaders(user, session), Buffer.from(body), { timeout: 30_000 });
    statuses.push(reply.status);
  }
}

async function httpRun(bin, tracker, addressSpaceKiB, traffic) {
  const users = Array.from({ length: 16 }, (_, i) => ({ id: i + 1, token: `bench-token-${i}`, login: `bench${i}` }));
  let server;
  try {
    server = await startBenchServer(bin, "qn-oom-", { trackerUrl: tracker.url, users, addressSpaceKiB });
  } catch (error) {
    return { started: false, why: error.message };
  }
  const { port } = server;
  const until = Date.now() + SECONDS * 1000;
  const statuses = [];
  let ended = null;
  server.server.once("exit", (code, signal) => (ended = { code, signal, at: (SECONDS * 1000 - (until - Date.now())) / 1000 }));
  // Requests stop once the server has ended: those in flight then count as unanswered.
  const running = () => ended === null && server.server.exitCode === null && server.server.signalCode === null;
  if (traffic === "oauth")
    await Promise.all(users.map(async (_, i) => {
      for (let step = i; Date.now() < until && running(); step++) statuses.push(await oauthSteps[step % oauthSteps.length](port));
    }));
  else await Promise.all(users.map((user) => mcpLoop(port, user, until, statuses, running)));
  const alive = running();
  ended ??= alive ? null : { code: server.server.exitCode, signal: server.server.signalCode, at: NaN };
  await server.stop();
  return { started: true, alive, ended, statuses };
}

function httpReport(label, limit, r) {
  if (!r.started) return console.log(`${label}\t${limit}\tdid not start: ${r.why}`);
  const unanswered = r.statuses.filter((s) => s === 0).length;
  const fives = r.statuses.filter((s) => s === 500).length;
  const life = r.alive ? "alive" : `ended (${r.ended?.signal ?? "exit " + r.ended?.code}) after ${r.ended?.at.toFixed(1)} s`;
  console.log(`${label}\t${limit}\t${life}\trequests ${r.statuses.length}\tunanswered ${unanswered}\t500s ${fives}\t${tally(r.statuses.filter((s) => s).map((s) => `HTTP ${s}`))}`);
}

async function heldHeads(bin, tracker) {
  const server = await startBenchServer(bin, "qn-oom-", { trackerUrl: tracker.url, addressSpaceKiB: 1500 * 1024 });
  const { port } = server;
  const head = "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Pad: " + "a".repeat(60_000);
  const sockets = [];
  for (let i = 0; i < 8000; i++) {
    const socket = net.connect({ host: "127.0.0.1", port });
    socket.on("error", () => {});
    socket.on("connect", () => socket.write(head));
    sockets.push(socket);
    if (i % 500 === 499) await pause(50);
  }
  const statuses = [];
  const until = Date.now() + SECONDS * 1000;
  let ended = null;
  server.server.once("exit", (code, signal) => (ended = { code, signal, at: (SECONDS * 1000 - (until - Date.now())) / 1000 }));
  const running = () => ended === null && server.server.exitCode === null && server.server.signalCode === null;
  while (Date.now() < until && running()) {
    statuses.push(await request(port, "GET", "/healthz"));
    await pause(250);
  }
  const alive = running();
  ended ??= alive ? null : { code: server.server.exitCode, signal: server.server.signalCode, at: NaN };
  for (const socket of sockets) socket.destroy();
  await server.stop();
  return { started: true, alive, ended, statuses };
}

const tracker = await startTracker();
try {
  await stdioParts(tracker);
  if (PARTS.has("3"))
    for (const traffic of ["oauth", "mcp"]) {
      console.log(`## HTTP under 500..506 MB, ${traffic === "oauth" ? "OAuth and admin" : "bearer /mcp"} traffic, ${SECONDS} s`);
      for (let mb = 500; mb <= 506; mb += 2)
        for (const { label, bin } of binaries) httpReport(label, `${mb} MB`, await httpRun(bin, tracker, (mb * MB) / 1024, traffic));
    }
  if (PARTS.has("4")) {
    console.log(`## HTTP under 1,500 MiB, 8,000 unfinished 60 KB heads held ${SECONDS} s, /healthz every 250 ms`);
    for (const { label, bin } of binaries) httpReport(label, "1500 MiB", await heldHeads(bin, tracker));
  }
} finally {
  tracker.stop();
}
