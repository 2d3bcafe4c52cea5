// The table of connections and what connections hold. For each binary in QN_MCP_BIN
// (comma-separated, run one after the other), each phase on a fresh server
// (`--transport http`, a fresh store with signed-in users):
//   lines: QN_LINES (8,000) connections each send one request line of 39 bytes and
//     nothing more; 5 s later: the server's RSS and anonymous RSS, and the allocator's
//     figure (the server's own `allocator_heap_in_use()`, read once through gdb); then
//     QN_CALLS (20) signed-in MCP pings with a 2 MiB body, one after the other, while
//     the lines stay: how many were served.
//   bursts: QN_BODIES (5,100) signed-in `POST /mcp` bodies (Content-Length 2 MiB), each
//     sending 64 KiB every 1.9 s, beside QN_SILENT (10,000) connections, half silent,
//     half trickling a `POST /token` body at 600 B/s, each reopened when closed, at the
//     server's table of 15,000 (descriptor limit 20,000); for QN_RUN_SECONDS (40) s, a
//     probe every 250 ms: GET /healthz on a new connection, answered 200 within 2 s.
//   streams: (a) one user's 750 event streams (a session each, then GET /mcp) at a
//     table of 750 (descriptor limit 1,000); (b) 16 users' 15,000 streams (938 each) at
//     the table of 15,000; (c) 12 users' 768 streams (64 each, within the cap) at a
//     table of 750; each stream's socket stays open whatever the answer; then
//     probes as above for QN_PROBE_SECONDS (20) s; streams open, answered 429, closed by
//     the server.
// Target: newcomers at least 95 % served in every phase, every ping served in `lines`.
// QN_PHASES (lines,bursts,streams) picks phases. Every connection goes to 127.0.0.1,
// every loop is bounded in count and time, only the servers this script started are
// stopped (by their pid). Needs about 16,000 descriptors (it runs itself again under
// `ulimit -n 30000` when its limit is lower), gdb and sqlite3.
//
//   QN_MCP_BIN=/work/ref-dd2f840/build/quorlan-mcp,build/quorlan-mcp node bench/connection_table.mjs
import { execFileSync, spawnSync } from "node:child_process";
import { readFile } from "node:fs/promises";
import http from "node:http";
import net from "node:net";
import { fileURLToPath } from "node:url";
import { Worker, isMainThread, parentPort, workerData } from "node:worker_threads";

import { startBenchServer as startOnce } from "./bench_server.mjs";
import { INITIALIZE, INITIALIZED, mcpHeaders, outcome, post, tally } from "./mcp_calls.mjs";

const bins = (process.env.QN_MCP_BIN ?? "").split(",").filter(Boolean);
if (!bins.length) throw new Error("QN_MCP_BIN must name the server binary (or several, comma-separated)");
const setting = (name, fallback) => Number(process.env[name] ?? fallback);
const PHASES = new Set((process.env.QN_PHASES ?? "lines,bursts,streams").split(",").map((p) => p.trim()));
const LINES = Math.min(setting("QN_LINES", 8000), 14_000);
const CALLS = Math.min(setting("QN_CALLS", 20), 200);
const BODIES = Math.min(setting("QN_BODIES", 5100), 8000);
const SILENT = Math.min(setting("QN_SILENT", 10_000), 12_000);
const RUN_SECONDS = Math.min(setting("QN_RUN_SECONDS", 40), 300);
const PROBE_SECONDS = Math.min(setting("QN_PROBE_SECONDS", 20), 120);
const PROBE_MS = 250;
const MiB = 1024 * 1024;
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Descriptors: rerun under a higher limit when needed.
if (!process.env.QN_TABLE_RERUN) {
  const limit = Number(execFileSync("bash", ["-c", "ulimit -n"]).toString().trim());
  if (limit < 16_500) {
    const self = fileURLToPath(import.meta.url);
    const run = spawnSync("bash", ["-c", `ulimit -n 30000 && exec "$0" "$@"`, process.execPath, self], {
      stdio: "inherit",
      env: { ...process.env, QN_TABLE_RERUN: "1" },
    });
    process.exit(run.status ?? 1);
  }
}

// The port is drawn at random: one the load's own client ports hold is drawn again.
async function startBenchServer(...args) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await startOnce(...args);
    } catch (error) {
      if (attempt >= 5) throw error;
      await pause(1000);
    }
  }
}

const USERS = Array.from({ length: 16 }, (_, i) => ({ id: i + 1, token: `table-${i + 1}`, login: `table${i + 1}` }));

async function memory(pid) {
  const status = await readFile(`/proc/${pid}/status`, "utf8").catch(() => "");
  const kib = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, "m").exec(status)?.[1] ?? 0);
  return { rss: kib("VmRSS") / 1024, anon: kib("RssAnon") / 1024 };
}

// The allocator's figure as the server reads it, through gdb (the process stops briefly).
function allocatorFigure(pid) {
  const run = spawnSync(
    "gdb",
    ["-p", String(pid), "-batch", "-ex", "print ((unsigned long (*)(void))_ZN11quorlan_mcp6common21allocator_heap_in_useEv)()"],
    { encoding: "utf8", timeout: 60_000 },
  );
  const value = /\$1 = (\d+)/.exec(run.stdout ?? "");
  if (!value) console.error(`gdb: ${(run.stdout ?? "").slice(-400)} ${(run.stderr ?? "").slice(-400)}`);
  return value ? Number(value[1]) / MiB : NaN;
}

// Opens `count` plain connections that each send `first` (if any) and then nothing;
// each reopened when the server closes it while `reopen()` holds.
function openSockets(port, count, first, reopen = () => false) {
  const state = { open: 0, closedByServer: 0, sockets: new Set() };
  const connect = () => {
    const socket = net.connect({ host: "127.0.0.1", port });
    state.sockets.add(socket);
    socket.on("connect", () => {
      state.open++;
      socket.opened = true;
      socket.sent = 0;
      socket.nextBurst = performance.now() + Math.random() * 1900;
      if (first) socket.write(first);
    });
    socket.on("data", () => {});
    socket.on("error", () => {});
    socket.on("close", () => {
      if (socket.opened) state.open--;
      state.sockets.delete(socket);
      if (!socket.closedByUs) state.closedByServer++;
      if (!socket.closedByUs && reopen()) setTimeout(connect, 10);
    });
    return socket;
  };
  for (let i = 0; i < count; i++) connect();
  state.close = () => {
    for (const socket of state.sockets) {
      socket.closedByUs = true;
      socket.destroy();
    }
  };
  return state;
}

// GET /healthz on a new connection every PROBE_MS for `seconds`: answered 200 within 2 s.
async function probe(port, seconds) {
  const results = [];
  const until = performance.now() + seconds * 1000;
  const pending = [];
  while (performance.now() < until) {
    pending.push(
      new Promise((resolve) => {
        const started = performance.now();
        const request = http.get({ host: "127.0.0.1", port, path: "/healthz", agent: false, timeout: 2000 }, (response) => {
          response.resume();
          response.on("end", () => {
            const late = performance.now() - started > 2000;
            resolve(response.statusCode !== 200 ? `HTTP ${response.statusCode}` : late ? "200 after 2 s" : "served");
          });
        });
        request.on("timeout", () => request.destroy(new Error("no answer")));
        request.on("error", (error) => resolve(error.message === "no answer" ? "no answer" : `failed: ${error.code ?? error.message}`));
      }).then((result) => results.push(result)),
    );
    await pause(PROBE_MS);
  }
  await Promise.all(pending);
  const served = results.filter((r) => r === "served").length;
  return { served, total: results.length, tally: tally(results) };
}

const percent = (part, whole) => (whole ? ((100 * part) / whole).toFixed(1) : "-");

async function linesPhase(bin) {
  const bench = await startBenchServer(bin, "qn-table-lines-", { users: USERS.slice(0, 1), descriptors: 20_000 });
  try {
    const pid = bench.server.pid;
    const before = await memory(pid);
    const line = "GET /healthz?pad=xxxxxxxxxxx HTTP/1.1\r\n";
    if (line.length !== 39) throw new Error(`line of ${line.length} bytes`);
    const user = USERS[0];
    const init = await post(bench.port, mcpHeaders(user), Buffer.from(INITIALIZE), { timeout: 10_000 });
    const session = init.headers?.["mcp-session-id"];
    await post(bench.port, mcpHeaders(user, session), Buffer.from(INITIALIZED), { timeout: 10_000 });
    const sockets = openSockets(bench.port, LINES, line);
    await pause(5000);
    const open = sockets.open;
    const held = await memory(pid);
    const figure = allocatorFigure(pid);
    const ping = Buffer.from(
      JSON.stringify({ jsonrpc: "2.0", id: 1, method: "ping", params: { _meta: { pad: "p".repeat(2 * MiB) } } }),
    );
    const outcomes = [];
    for (let i = 0; i < CALLS; i++) outcomes.push(outcome(await post(bench.port, mcpHeaders(user, session), ping, { timeout: 10_000 })));
    sockets.close();
    console.log(
      `lines ${bin}: ${open} of ${LINES} open; RSS ${before.rss.toFixed(0)} -> ${held.rss.toFixed(0)} MiB ` +
        `(anonymous ${before.anon.toFixed(0)} -> ${held.anon.toFixed(0)}); allocator figure ${figure.toFixed(0)} MiB; ` +
        `2 MiB pings: ${tally(outcomes)}`,
    );
  } finally {
    await bench.stop();
  }
}

// The load of the bursts phase, on a worker thread of its own (`kind`: bodies, silent or
// trickling), so that its sockets do not delay the probes; ends after `seconds`.
async function burstsLoad({ kind, port, count, seconds, head }) {
  let running = true;
  const sockets = openSockets(port, count, head, () => running);
  const burst = Buffer.alloc(64 * 1024, " ");
  const tokenHead = head;
  const tick = setInterval(() => {
    const now = performance.now();
    for (const socket of sockets.sockets) {
      if (!socket.opened || socket.destroyed) continue;
      if (kind === "bodies" && now >= socket.nextBurst) {
        // 64 KiB every 1.9 s, spread over the 1.9 s.
        socket.nextBurst += 1900;
        if (socket.writableLength < 4 * burst.length) socket.write(burst);
      } else if (kind === "trickling" && now >= socket.nextBurst) {
        // 300 bytes every 500 ms of a 2,000-byte body, then the next head.
        socket.nextBurst += 500;
        const piece = Math.min(300, 2000 - socket.sent);
        socket.write("a".repeat(piece));
        socket.sent += piece;
        if (socket.sent >= 2000) {
          socket.sent = 0;
          socket.write(tokenHead);
        }
      }
    }
  }, 50);
  await pause(seconds * 1000);
  running = false;
  clearInterval(tick);
  const closedByServer = sockets.closedByServer;
  sockets.close();
  return { kind, closedByServer };
}

if (!isMainThread) {
  parentPort.postMessage(await burstsLoad(workerData));
  process.exit(0);
}

async function burstsPhase(bin) {
  const bench = await startBenchServer(bin, "qn-table-bursts-", { users: USERS.slice(0, 1), descriptors: 20_000 });
  try {
    const user = USERS[0];
    const host = `Host: 127.0.0.1:${bench.port}\r\n`;
    const heads = {
      bodies:
        `POST /mcp HTTP/1.1\r\n${host}Authorization: Bearer ${user.token}\r\n` +
        `Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n` +
        `Content-Length: ${2 * MiB}\r\n\r\n`,
      silent: null,
      trickling:
        `POST /token HTTP/1.1\r\n${host}Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 2000\r\n\r\n`,
    };
    const counts = { bodies: BODIES, silent: SILENT / 2, trickling: SILENT / 2 };
    const self = fileURLToPath(import.meta.url);
    const loads = Object.keys(heads).map(
      (kind) =>
        new Promise((resolve) => {
          const worker = new Worker(self, {
            workerData: { kind, port: bench.port, count: counts[kind], seconds: RUN_SECONDS, head: heads[kind] },
          });
          worker.once("message", resolve);
          worker.once("error", (error) => resolve({ kind, error: error.message }));
        }),
    );
    await pause(5000);
    const probes = await probe(bench.port, RUN_SECONDS - 5);
    const ended = await Promise.all(loads);
    console.log(
      `bursts ${bin}: /healthz ${probes.served} of ${probes.total} served (${percent(probes.served, probes.total)} %; ${probes.tally}); ` +
        `closed by the server: ${ended.map((load) => `${load.kind} ${load.closedByServer ?? load.error}`).join(", ")}`,
    );
  } finally {
    await bench.stop();
  }
}

// Opens `perUser` sessions of each user over a few kept-alive connections.
async function openSessions(port, users, perUser) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 32 });
  const send = (user, body, session) =>
    new Promise((resolve) => {
      const request = http.request(
        { host: "127.0.0.1", port, path: "/mcp", method: "POST", agent, headers: { ...mcpHeaders(user, session), "Content-Length": body.length } },
        (response) => {
          response.resume();
          response.on("end", () => resolve(response.headers["mcp-session-id"]));
        },
      );
      request.on("error", () => resolve(undefined));
      request.end(body);
    });
  const sessions = [];
  const work = [];
  for (const user of users) for (let i = 0; i < perUser; i++) work.push(user);
  let next = 0;
  await Promise.all(
    Array.from({ length: 32 }, async () => {
      while (next < work.length) {
        const user = work[next++];
        const session = await send(user, Buffer.from(INITIALIZE));
        if (!session) continue;
        await send(user, Buffer.from(INITIALIZED), session);
        sessions.push({ user, session });
      }
    }),
  );
  agent.destroy();
  return sessions;
}

async function streamsCase(bin, name, users, perUser, descriptors) {
  const bench = await startBenchServer(bin, "qn-table-streams-", { users, descriptors });
  try {
    const sessions = await openSessions(bench.port, users, perUser);
    const answers = { ok: 0, refused: 0, other: 0, closed: 0 };
    const sockets = [];
    for (const { user, session } of sessions) {
      const socket = net.connect({ host: "127.0.0.1", port: bench.port });
      sockets.push(socket);
      socket.write(
        `GET /mcp HTTP/1.1\r\nHost: 127.0.0.1:${bench.port}\r\nAuthorization: Bearer ${user.token}\r\n` +
          `Accept: text/event-stream\r\nMcp-Session-Id: ${session}\r\n\r\n`,
      );
      let seen = false;
      socket.on("data", (data) => {
        if (seen) return;
        seen = true;
        const status = /^HTTP\/1\.1 (\d+)/.exec(data.toString("latin1"))?.[1];
        if (status === "200") answers.ok++;
        else if (status === "429") answers.refused++;
        else answers.other++;
      });
      socket.on("error", () => {});
      socket.on("close", () => {
        if (!socket.closedByUs) answers.closed++;
      });
      if (sockets.length % 500 === 0) await pause(50);
    }
    await pause(3000);
    const before = { ...answers };
    const probes = await probe(bench.port, PROBE_SECONDS);
    console.log(
      `streams ${name} ${bin}: ${sessions.length} sessions; GET /mcp: ${before.ok} streams, ${before.refused} × 429, ` +
        `${before.other} other; /healthz ${probes.served} of ${probes.total} served (${percent(probes.served, probes.total)} %; ${probes.tally}); ` +
        `stream connections closed by the server: ${answers.closed}`,
    );
    for (const socket of sockets) {
      socket.closedByUs = true;
      socket.destroy();
    }
  } finally {
    await bench.stop();
  }
}

for (const bin of bins) {
  if (PHASES.has("lines")) await linesPhase(bin);
  if (PHASES.has("bursts")) await burstsPhase(bin);
  if (PHASES.has("streams")) {
    await streamsCase(bin, "one user, table 750", USERS.slice(0, 1), 750, 1000);
    await streamsCase(bin, "16 users, table 15,000", USERS, 938, 20_000);
    await streamsCase(bin, "12 users' 64 each, table 750", USERS.slice(0, 12), 64, 1000);
  }
}
