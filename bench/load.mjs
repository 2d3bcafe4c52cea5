// Load driver: the HTTP service and the stdio road under concurrent
// `get_current_user` calls, against a fast fake tracker on 127.0.0.1, with the
// tracker's own rate measured alone in the same run as the yardstick.
//
// In one run: the fake tracker alone at each concurrency, then the server over
// HTTP at the same concurrency (one MCP session per call in flight), alternated
// for --rounds rounds; then the stdio road (one session, --stdio-inflight in
// flight); then memory at rest and with --sessions open sessions
// (bench/http_sessions.mjs). Prints one table.
//
// With --calls N it runs a soak instead: N calls over HTTP at --inflight in flight,
// each with a deadline, and checks that every id got its answer.
//
//   bench/run-load [options]          (see --help)
import { execFile, execFileSync, spawn } from "node:child_process";
import crypto from "node:crypto";
import { once } from "node:events";
import { readFileSync, writeFileSync } from "node:fs";
import { mkdtemp, rm } from "node:fs/promises";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";
import { Worker } from "node:worker_threads";

import { quote, seal, sha256 } from "../tests/e2e/store.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const TRACKER_TARGET = "/api/users/me?fields=id,login,fullName,email,banned";
const TOKEN = "bench-mcp-token";

const { values: opt } = parseArgs({
  options: {
    levels: { type: "string", default: "1,16,50,200" },
    seconds: { type: "string", default: "3" },
    warmup: { type: "string", default: "0.5" },
    "max-calls": { type: "string", default: "500000" },
    rounds: { type: "string", default: "1" },
    threads: { type: "string", default: "4" },
    "tracker-workers": { type: "string", default: "4" },
    client: { type: "string", default: "raw" },
    split: { type: "boolean", default: false },
    "deadline-ms": { type: "string", default: "5000" },
    "stdio-inflight": { type: "string", default: "16" },
    sessions: { type: "string", default: "1000" },
    calls: { type: "string" },
    inflight: { type: "string", default: "16" },
    "max-seconds": { type: "string", default: "3600" },
    help: { type: "boolean", default: false },
  },
});

if (opt.help) {
  console.log(`bench/run-load [options]
  --levels 1,16,50,200   calls in flight over HTTP (and for the tracker alone)
  --seconds 3            measured time per level and round (after --warmup 0.5)
  --max-calls 500000     calls per level and round at most
  --rounds 1             alternated rounds (tracker, server) per level; medians
  --threads 4            load threads at most (each holds a share of the calls in flight)
  --tracker-workers 4    fake tracker worker processes
  --client raw|sdk       raw JSON-RPC over a lean HTTP client, or the official MCP client
  --split                send each request head and body in two writes
  --deadline-ms 5000     an answer later than this counts as lost
  --stdio-inflight 16    calls in flight over stdio (0 skips)
  --sessions 1000        open sessions for the memory figure (0 skips)
  --calls N              soak instead: N calls over HTTP at --inflight 16, every id checked
  --max-seconds 3600     the soak's time bound`);
  process.exit(0);
}

const num = (name) => {
  const value = Number(opt[name]);
  if (!Number.isFinite(value) || value < 0) throw new Error(`--${name} must be a number`);
  return value;
};
const bin = process.env.QN_MCP_BIN;
if (!bin) throw new Error("QN_MCP_BIN must name the server binary");
if (!["raw", "sdk"].includes(opt.client)) throw new Error("--client is raw or sdk");
const deadlineMs = num("deadline-ms");
const CLK_TCK = Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).trim());

// ---------------------------------------------------------------------------
// Processes and their figures

function cpuMicros(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return ((Number(fields[11]) + Number(fields[12])) * 1e6) / CLK_TCK; // utime + stime
}

// Sets the process's peak resident size (VmHWM) back to its current size, so that
// the next reading is the peak of what came after (needs to own the process).
function resetPeak(pid) {
  try {
    writeFileSync(`/proc/${pid}/clear_refs`, "5");
  } catch {
    // the peak then stays the peak since start
  }
}

function statusKiB(pid, field) {
  return Number(new RegExp(`${field}:\\s+(\\d+)`).exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]);
}

async function stopChild(child, signal = "SIGTERM") {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = once(child, "close");
  child.kill(signal);
  const timer = setTimeout(() => child.kill("SIGKILL"), 10000);
  await exited;
  clearTimeout(timer);
}

async function freePort() {
  const server = net.createServer().listen(0, "127.0.0.1");
  await once(server, "listening");
  const { port } = server.address();
  server.close();
  await once(server, "close");
  return port;
}

class FastTracker {
  static async start(workers) {
    const child = spawn(process.execPath, [path.join(here, "fast_tracker.mjs"), String(workers)], {
      stdio: ["pipe", "pipe", "inherit"],
    });
    const lines = readline.createInterface({ input: child.stdout });
    const tracker = new FastTracker(child, lines);
    const timer = setTimeout(() => child.kill("SIGKILL"), 15000);
    tracker.baseUrl = await tracker.#line();
    clearTimeout(timer);
    tracker.port = Number(new URL(tracker.baseUrl).port);
    return tracker;
  }

  constructor(child, lines) {
    this.child = child;
    this.waiting = [];
    lines.on("line", (line) => this.waiting.shift()?.(line));
  }

  #line() {
    return new Promise((resolve) => this.waiting.push(resolve));
  }

  // {connections, requests, cpu}: totals so far; cpu in µs over its processes.
  async counts() {
    const line = this.#line();
    this.child.stdin.write("count\n");
    const counts = JSON.parse(await line);
    counts.cpu = counts.pids.reduce((sum, pid) => sum + cpuMicros(pid), cpuMicros(this.child.pid));
    return counts;
  }

  async stop() {
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill("SIGKILL"), 5000);
    if (this.child.exitCode === null) await once(this.child, "close");
    clearTimeout(timer);
  }
}

// The binary over HTTP on a fresh store holding one user with a bearer token and
// an Ostrum token, the tracker behind it.
async function startHttpServer(tracker) {
  const dir = await mkdtemp(path.join(os.tmpdir(), "qn-load-"));
  const dbFile = path.join(dir, "store.db");
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const masterKey = crypto.randomBytes(32);
  const child = spawn(bin, ["--transport", "http"], {
    env: {
      PATH: process.env.PATH,
      QUORLAN_BASE_URL: `${tracker.baseUrl}/`,
      QN_MCP_PUBLIC_BASE_URL: `${base}/`,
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
  const server = { child, port, dir };
  try {
    for (let i = 0; ; i++) {
      try {
        if ((await fetch(`${base}/healthz`)).ok) break;
      } catch {
        if (i > 150 || child.exitCode !== null) throw new Error("the server did not come up");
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
    server.restKiB = statusKiB(child.pid, "VmRSS");
    return server;
  } catch (error) {
    await stopHttpServer(server);
    throw error;
  }
}

async function stopHttpServer(server) {
  await stopChild(server.child);
  await rm(server.dir, { recursive: true, force: true });
}

// ---------------------------------------------------------------------------
// Load threads

class LoadPool {
  // `inflight` callers spread over at most --threads threads.
  static async open(mode, port, inflight, split) {
    const threads = Math.max(1, Math.min(inflight, num("threads")));
    const pool = new LoadPool();
    for (let t = 0; t < threads; t++) {
      const slots = Math.floor(inflight / threads) + (t < inflight % threads ? 1 : 0);
      const worker = new Worker(path.join(here, "load", "worker.mjs"), {
        workerData: { mode, port, slots, token: TOKEN, deadlineMs, split, trackerTarget: TRACKER_TARGET },
      });
      pool.workers.push({ worker, slots });
    }
    pool.inflight = inflight;
    try {
      await pool.#all({ op: "prepare" }, "ready");
    } catch (error) {
      await pool.close();
      throw error;
    }
    return pool;
  }

  constructor() {
    this.workers = [];
  }

  #ask(worker, message, answer) {
    return new Promise((resolve, reject) => {
      const onMessage = (reply) => {
        if (reply.op !== answer && reply.op !== "failed") return;
        worker.off("message", onMessage);
        worker.off("error", onError);
        if (reply.op === "failed") reject(new Error(reply.error));
        else resolve(reply);
      };
      const onError = (error) => {
        worker.off("message", onMessage);
        reject(error);
      };
      worker.on("message", onMessage);
      worker.once("error", onError);
      worker.postMessage(message);
    });
  }

  #all(message, answer) {
    return Promise.all(this.workers.map(({ worker }) => this.#ask(worker, message, answer)));
  }

  // Runs until `seconds` have passed or `maxCalls` calls were made; one summary.
  async run(seconds, maxCalls) {
    const stopAt = Date.now() + seconds * 1000;
    const started = performance.now();
    // The call budget split by slots, exactly: the remainder goes to the first threads.
    const budgets = this.workers.map(({ slots }) => Math.floor((maxCalls * slots) / this.inflight));
    let given = budgets.reduce((sum, b) => sum + b, 0);
    for (let t = 0; given < maxCalls; t = (t + 1) % budgets.length, given++) budgets[t]++;
    const parts = await Promise.all(
      this.workers.map(({ worker }, t) => this.#ask(worker, { op: "run", stopAt, maxCalls: budgets[t] }, "done")),
    );
    const elapsed = (performance.now() - started) / 1000;
    const sum = (key) => parts.reduce((total, part) => total + part[key], 0);
    const latencies = new Float64Array(parts.reduce((n, part) => n + part.latencies.length, 0));
    let at = 0;
    for (const part of parts) {
      latencies.set(part.latencies, at);
      at += part.latencies.length;
    }
    return {
      elapsed,
      calls: sum("calls"),
      ok: sum("ok"),
      errors: sum("errors"),
      reconnects: sum("reconnects"),
      lost: parts.flatMap((part, thread) => part.lost.map((lost) => ({ thread, ...lost }))),
      firstError: parts.find((part) => part.firstError)?.firstError ?? null,
      latencies,
    };
  }

  async close() {
    await Promise.allSettled(this.workers.map(({ worker }) => this.#ask(worker, { op: "close" }, "closed")));
    await Promise.allSettled(this.workers.map(({ worker }) => worker.terminate()));
  }
}

// ---------------------------------------------------------------------------
// The stdio road: one process, one session, raw JSON-RPC lines.

class StdioPeer {
  constructor(tracker) {
    this.child = spawn(bin, ["--transport", "stdio"], {
      env: { PATH: process.env.PATH, QUORLAN_BASE_URL: `${tracker.baseUrl}/`, QUORLAN_TOKEN: "bench", QN_MCP_LOG: "error", NO_COLOR: "1" },
      stdio: ["pipe", "pipe", "inherit"],
    });
    this.pending = new Map();
    this.nextId = 1;
    readline.createInterface({ input: this.child.stdout }).on("line", (line) => {
      const message = JSON.parse(line);
      const entry = this.pending.get(message.id);
      if (!entry) return;
      this.pending.delete(message.id);
      clearTimeout(entry.timer);
      entry.resolve(message);
    });
  }

  request(method, params) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(Object.assign(new Error(`no answer to id ${id} within ${deadlineMs} ms`), { lostId: id }));
      }, deadlineMs);
      this.pending.set(id, { resolve, timer });
      this.child.stdin.write(JSON.stringify({ jsonrpc: "2.0", id, method, params }) + "\n");
    });
  }

  async handshake() {
    await this.request("initialize", { protocolVersion: "2025-11-25", capabilities: {}, clientInfo: { name: "qn-load", version: "1" } });
    this.child.stdin.write(JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" }) + "\n");
  }

  async run(inflight, seconds, maxCalls) {
    const stopAt = Date.now() + seconds * 1000;
    const stats = { calls: 0, ok: 0, errors: 0, reconnects: 0, lost: [], firstError: null, latencies: [] };
    let left = maxCalls;
    const started = performance.now();
    await Promise.all(
      Array.from({ length: inflight }, async () => {
        while (left > 0 && Date.now() < stopAt) {
          left--;
          stats.calls++;
          const t = performance.now();
          try {
            const answer = await this.request("tools/call", { name: "get_current_user", arguments: {} });
            const text = answer.result?.content?.[0]?.text ?? "";
            if (answer.error || answer.result.isError || !text.includes('"login": "bench"')) {
              stats.errors++;
              stats.firstError ??= JSON.stringify(answer);
            } else {
              stats.ok++;
              stats.latencies.push(performance.now() - t);
            }
          } catch (error) {
            stats.lost.push({ id: error.lostId, detail: error.message });
          }
        }
      }),
    );
    return { ...stats, latencies: Float64Array.from(stats.latencies), elapsed: (performance.now() - started) / 1000 };
  }

  async stop() {
    this.child.stdin.end();
    await stopChild(this.child);
  }
}

// ---------------------------------------------------------------------------
// Measuring

function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.floor(s.length / 2)] : NaN;
};

// Runs `work` between snapshots of the tracker's counters, the measured
// process's CPU time and the driver's own CPU time.
async function measured(tracker, pid, work) {
  if (pid) resetPeak(pid);
  const trackerBefore = await tracker.counts();
  const cpuBefore = pid ? cpuMicros(pid) : 0;
  const driverBefore = process.cpuUsage();
  const result = await work();
  const driver = process.cpuUsage(driverBefore);
  const cpu = pid ? cpuMicros(pid) - cpuBefore : 0;
  const trackerAfter = await tracker.counts();
  return {
    ...result,
    cpu: pid ? cpu : trackerAfter.cpu - trackerBefore.cpu,
    driverCpu: driver.user + driver.system,
    newConnections: trackerAfter.connections - trackerBefore.connections,
    trackerRequests: trackerAfter.requests - trackerBefore.requests,
    peakKiB: pid ? statusKiB(pid, "VmHWM") : null,
  };
}

// One cell of the table from one or more rounds.
function summarize(runs) {
  const all = Float64Array.from(runs.flatMap((r) => Array.from(r.latencies))).sort();
  const total = (key) => runs.reduce((sum, r) => sum + r[key], 0);
  const ok = total("ok");
  return {
    rate: median(runs.map((r) => r.ok / r.elapsed)),
    rates: runs.map((r) => r.ok / r.elapsed),
    p50: percentile(all, 0.5),
    p99: percentile(all, 0.99),
    cpuPerCall: total("cpu") / ok,
    driverPerCall: total("driverCpu") / ok,
    driverCores: total("driverCpu") / 1e6 / total("elapsed"),
    connectionsPerCall: total("newConnections") / ok,
    calls: total("calls"),
    ok,
    errors: total("errors"),
    lost: runs.flatMap((r) => r.lost),
    reconnects: total("reconnects"),
    firstError: runs.find((r) => r.firstError)?.firstError ?? null,
    peakKiB: runs.every((r) => r.peakKiB === null) ? null : Math.max(...runs.map((r) => r.peakKiB)),
  };
}

async function measurePool(tracker, pid, mode, port, inflight, split) {
  const pool = await LoadPool.open(mode, port, inflight, split);
  try {
    await pool.run(num("warmup"), num("max-calls"));
    return await measured(tracker, pid, () => pool.run(num("seconds"), num("max-calls")));
  } finally {
    await pool.close();
  }
}

// ---------------------------------------------------------------------------
// Output

const fmt = (x, digits = 0) => (Number.isFinite(x) ? x.toLocaleString("en-US", { maximumFractionDigits: digits, minimumFractionDigits: digits }) : "–");

function printTable(rows) {
  const head = ["transport", "in flight", "calls/s", "× tracker", "p50 ms", "p99 ms", "p99/p50", "CPU µs/call", "new tracker conns/call", "peak RSS MiB", "lost", "errors", "driver CPU µs/call", "driver cores busy"];
  console.log("| " + head.join(" | ") + " |");
  console.log("|" + head.map(() => "---").join("|") + "|");
  for (const row of rows) {
    const s = row.summary;
    console.log(
      "| " +
        [
          row.transport,
          row.inflight,
          fmt(s.rate),
          row.ratio === null ? "1" : fmt(row.ratio, 3),
          fmt(s.p50, 3),
          fmt(s.p99, 3),
          fmt(s.p99 / s.p50, 1),
          fmt(s.cpuPerCall, 0),
          fmt(s.connectionsPerCall, 3),
          s.peakKiB === null ? "–" : fmt(s.peakKiB / 1024, 1),
          s.lost.length,
          s.errors,
          fmt(s.driverPerCall, 0),
          fmt(s.driverCores, 2),
        ].join(" | ") +
        " |",
    );
  }
}

function runSessionsBench(sessions) {
  return new Promise((resolve) => {
    execFile(process.execPath, [path.join(here, "http_sessions.mjs"), String(sessions)], { env: process.env, timeout: 300000 }, (error, stdout) => {
      if (error) {
        resolve({ error: String(error.message) });
        return;
      }
      const match = /resident memory: (\d+) KiB at rest, (\d+) KiB with the sessions open/.exec(stdout);
      resolve(match ? { restKiB: Number(match[1]), openKiB: Number(match[2]) } : { error: stdout });
    });
  });
}

// ---------------------------------------------------------------------------

async function soak(tracker, server) {
  const calls = num("calls");
  const inflight = num("inflight");
  const mode = opt.client === "sdk" ? "sdk" : "mcp";
  const pool = await LoadPool.open(mode, server.port, inflight, opt.split);
  try {
    console.log(`soak: ${calls} calls over HTTP, ${inflight} in flight (one session each), ${opt.client} client` +
      `${opt.split ? ", head and body in two writes" : ""}, deadline ${deadlineMs} ms per call, at most ${opt["max-seconds"]} s`);
    const result = await measured(tracker, server.child.pid, () => pool.run(num("max-seconds"), calls));
    const s = summarize([result]);
    console.log(`made ${s.calls} calls in ${fmt(result.elapsed, 1)} s: ${s.ok} answered as expected, ${s.lost.length} lost, ${s.errors} other errors`);
    console.log(`rate ${fmt(s.rate)} calls/s, p50 ${fmt(s.p50, 3)} ms, p99 ${fmt(s.p99, 3)} ms, max ${fmt(s.ok ? maxOf(result.latencies) : NaN, 1)} ms`);
    console.log(`server CPU ${fmt(s.cpuPerCall)} µs/call, new tracker connections ${result.newConnections} (${fmt(s.connectionsPerCall, 4)}/call), peak RSS ${fmt(s.peakKiB / 1024, 1)} MiB, client reconnects ${s.reconnects}`);
    if (s.firstError) console.log(`first error: ${s.firstError}`);
    for (const lost of s.lost.slice(0, 20)) console.log(`lost: load thread ${lost.thread}, slot ${lost.slot}, session ${lost.session}, id ${lost.id}: ${lost.detail}`);
    const complete = s.calls === calls && s.lost.length === 0 && s.errors === 0;
    console.log(complete ? "every id answered" : s.calls < calls ? "INCOMPLETE: the time bound ended the soak" : "ANSWERS LOST OR WRONG");
    return complete;
  } finally {
    await pool.close();
  }
}

function maxOf(latencies) {
  let max = 0;
  for (const x of latencies) if (x > max) max = x;
  return max;
}

async function levels(tracker) {
  const levelList = opt.levels.split(",").map(Number);
  const rounds = num("rounds");
  const mode = opt.client === "sdk" ? "sdk" : "mcp";
  const trackerRuns = new Map(levelList.map((l) => [l, []]));
  const httpRuns = new Map(levelList.map((l) => [l, []]));
  const ratios = new Map(levelList.map((l) => [l, []]));

  const server = await startHttpServer(tracker);
  let stdioRuns = [];
  try {
    console.log(`server over HTTP: ${fmt(server.restKiB / 1024, 1)} MiB resident after start`);
    for (let round = 0; round < rounds; round++) {
      for (const level of levelList) {
        const alone = await measurePool(tracker, null, "get", tracker.port, level, false);
        const http = await measurePool(tracker, server.child.pid, mode, server.port, level, opt.split);
        trackerRuns.get(level).push(alone);
        httpRuns.get(level).push(http);
        ratios.get(level).push(http.ok / http.elapsed / (alone.ok / alone.elapsed));
        console.error(`round ${round + 1}, ${level} in flight: tracker ${fmt(alone.ok / alone.elapsed)}/s, http ${fmt(http.ok / http.elapsed)}/s`);
      }
    }
  } finally {
    await stopHttpServer(server);
  }

  const stdioInflight = num("stdio-inflight");
  const stdioRatios = [];
  if (stdioInflight > 0) {
    for (let round = 0; round < rounds; round++) {
      const alone = await measurePool(tracker, null, "get", tracker.port, stdioInflight, false);
      const peer = new StdioPeer(tracker);
      try {
        await peer.handshake();
        await peer.run(stdioInflight, num("warmup"), num("max-calls"));
        const run = await measured(tracker, peer.child.pid, () => peer.run(stdioInflight, num("seconds"), num("max-calls")));
        stdioRuns.push(run);
        if (!trackerRuns.has(stdioInflight)) trackerRuns.set(stdioInflight, []);
        trackerRuns.get(stdioInflight).push(alone);
        stdioRatios.push(run.ok / run.elapsed / (alone.ok / alone.elapsed));
        console.error(`round ${round + 1}, stdio ${stdioInflight} in flight: tracker ${fmt(alone.ok / alone.elapsed)}/s, stdio ${fmt(run.ok / run.elapsed)}/s`);
      } finally {
        await peer.stop();
      }
    }
  }

  const sessions = num("sessions");
  const memory = sessions > 0 ? await runSessionsBench(sessions) : null;

  const rows = [];
  for (const level of [...trackerRuns.keys()].sort((a, b) => a - b))
    rows.push({ transport: "tracker alone", inflight: level, ratio: null, summary: summarize(trackerRuns.get(level)) });
  for (const level of levelList)
    rows.push({ transport: `HTTP (${opt.client})`, inflight: level, ratio: median(ratios.get(level)), summary: summarize(httpRuns.get(level)) });
  if (stdioRuns.length) rows.push({ transport: "stdio", inflight: stdioInflight, ratio: median(stdioRatios), summary: summarize(stdioRuns) });

  console.log(`\n${new Date().toISOString()}, ${os.cpus().length} cores, load ${os.loadavg().map((x) => x.toFixed(1)).join(" ")}; ` +
    `${rounds} round(s) of ${opt.seconds} s per level; ${opt.client} client${opt.split ? " (head and body in two writes)" : ""}; ` +
    `${num("tracker-workers")} tracker workers, up to ${num("threads")} load threads`);
  console.log("CPU µs/call: the server's user+system time (for the tracker alone: the tracker's) over the answered calls.\n");
  printTable(rows);
  if (memory?.error) console.log(`\nmemory with open sessions: http_sessions.mjs failed: ${memory.error}`);
  else if (memory)
    console.log(`\nmemory (bench/http_sessions.mjs, fresh server): ${fmt(memory.restKiB / 1024, 1)} MiB at rest, ` +
      `${fmt(memory.openKiB / 1024, 1)} MiB with ${sessions} open sessions (${fmt((memory.openKiB - memory.restKiB) / sessions, 1)} KiB each)`);
  for (const row of rows) {
    const { firstError, lost } = row.summary;
    if (firstError) console.log(`${row.transport} at ${row.inflight}: first error: ${firstError}`);
    if (lost.length) console.log(`${row.transport} at ${row.inflight}: ${lost.length} lost, the first id ${lost[0].id}: ${lost[0].detail ?? ""}`);
  }
  return rows.every((row) => row.summary.lost.length === 0 && row.summary.errors === 0);
}

const tracker = await FastTracker.start(num("tracker-workers"));
let ok = false;
try {
  if (opt.calls !== undefined) {
    const server = await startHttpServer(tracker);
    try {
      ok = await soak(tracker, server);
    } finally {
      await stopHttpServer(server);
    }
  } else {
    ok = await levels(tracker);
  }
} finally {
  await tracker.stop();
}
process.exit(ok ? 0 : 1);
