// Hostile clients at the socket: what an anonymous client's endless lines, a signed-in
// user's announced lengths and a signed-in user's stalled bodies cost the server. For
// each binary in QN_MCP_BIN (comma-separated, run one after the other), each phase on a
// fresh server (`--transport http`, a fresh store with signed-in users, a small tracker
// in this process that takes uploads):
//   1. Endless lines, anonymous: 4 connections to POST /token with
//      `Transfer-Encoding: chunked`, each sending up to QN_ENDLESS_MIB (256) MiB of a
//      chunk-size line that never ends (`1;` and then `a` bytes, no CRLF); then, on
//      another fresh server, the same with a trailer line that never ends after a first
//      chunk and `0\r\n`. Per connection: how it ended (answered with a status / closed
//      by the server / all bytes sent, still open / the server took nothing for 5 s), the
//      bytes its socket took (kernel buffers included) and when. Per sub-phase: the
//      server's RSS before, its peak growth (VmHWM, reset through clear_refs, and VmRSS
//      sampled every 100 ms) and its growth at the end, 1 s after the last byte, before
//      the connections close. Writes wait for 'drain' and stop when the server answers or
//      closes; at most QN_PHASE_SECONDS (90) s. Target: peak growth under 64 MiB, each
//      connection answered 400 or closed.
//   2. Memory by announcement: the server under `ulimit -v` QN_AS_LIMIT_KIB (6291456, i.e.
//      6 GiB), warmed up first by QN_WARM_UP_ROUNDS (3) rounds of 200 signed-in pings at once, so that every
//      thread has made its malloc arena (64 MiB of address space each; the cold start's
//      VmSize, with the thread stacks, is printed too); then QN_HEADS (300) signed-in heads
//      on /mcp announcing Content-Length 36,000,000 and sending nothing, in batches of
//      QN_HEAD_BATCH (25), 200 ms apart, the process checked after each; then as many
//      more, each sending a first body byte 100 ms after its head (in a read of its own), on
//      the same server, or on a fresh one when the first step ended it. After each step:
//      alive (else its signal or exit code and how many heads had been sent), /healthz's
//      status, VmSize and VmRSS against the warmed-up start (the last seen when the
//      process died), how the heads stand. Target: alive, /healthz 200, VmSize growth
//      under 1 GiB.
//   3. Stalled bodies: (a) one signed-in user sends seven /mcp bodies of 36,000,000 bytes
//      and one of 16,000,000 at once, each all but its last 64 bytes, and stops; from the
//      start another user sends a 2 MiB add_issue_attachment call (1.5 MiB of bytes as
//      base64) every second until QN_CALL_SECONDS (20) s after the stall is in place (each
//      body sent, ended, or not read for 5 s; at most 60 s in all): each call's outcome
//      (served, 503, ...) and latency, split into "while sending" and "while stalled"; and
//      how the stalled bodies stand at the end (and when the ended ones ended). (b) the same with two stalling users sharing the
//      eight bodies (four each), and with two users sending the eight bodies each.
//      (c) two bodies announcing 36,000,000 bytes: one sends nothing after its head, one
//      a first burst of QN_BURST_MIB (4) MiB and then nothing: the time from its last byte
//      until the server answers or closes it (at most QN_PHASE_SECONDS). Targets: every
//      2 MiB call served in (a) and (b); each body in (c) ended within 10 s.
// QN_PHASES (1,2,3; also 3ab or 3c) picks phases. Every connection goes to 127.0.0.1, every
// loop is bounded in count and time, only the servers this script started are stopped (by
// their pid), their temporary directories removed. About 4 minutes per binary.
//
//   QN_MCP_BIN=/work/before/quorlan-mcp,build/quorlan-mcp node bench/hostile_clients.mjs
// Needs the sqlite3 command and bash; root (or the server's owner) to reset the peak.
import crypto from "node:crypto";
import { once } from "node:events";
import { readFile, writeFile } from "node:fs/promises";
import net from "node:net";

import { startBenchServer } from "./bench_server.mjs";
import { mcpHeaders, openSession, outcome, post, startAttachmentTracker, tally } from "./mcp_calls.mjs";

const bins = (process.env.QN_MCP_BIN ?? "").split(",").filter(Boolean);
if (!bins.length) throw new Error("QN_MCP_BIN must name the server binary (or several, comma-separated)");
const setting = (name, fallback) => Number(process.env[name] ?? fallback);
const PHASES = new Set((process.env.QN_PHASES ?? "1,2,3").split(",").map((p) => p.trim()));
const ENDLESS_MIB = setting("QN_ENDLESS_MIB", 256);
const PHASE_SECONDS = setting("QN_PHASE_SECONDS", 90);
const AS_LIMIT_KIB = setting("QN_AS_LIMIT_KIB", 6291456);
const HEADS = Math.min(setting("QN_HEADS", 300), 2000);
const CALL_SECONDS = Math.min(setting("QN_CALL_SECONDS", 20), 50);
const BURST_MIB = setting("QN_BURST_MIB", 4);
const FIRST_BYTE_AFTER_MS = 100;
const WARM_UP_ROUNDS = setting("QN_WARM_UP_ROUNDS", 3);
const HEAD_BATCH = Math.max(1, setting("QN_HEAD_BATCH", 25));

const MiB = 1024 * 1024;
const ANNOUNCED = 36_000_000;
const STALLED_SIZES = [...Array(7).fill(36_000_000), 16_000_000];
const HELD_BACK = 64;
const CALL_DEADLINE_MS = 30_000;
const IDLE_MS = 5_000;  // a connection the server takes nothing from for this long stops sending
const STALL_WINDOW_MS = 60_000;  // calls start at most this long after a stall phase began
const FILL = Buffer.alloc(MiB, "a");

const USERS = [
  { id: 1, token: "hostile-one", login: "hostile1" },
  { id: 2, token: "hostile-two", login: "hostile2" },
  { id: 3, token: "hostile-other", login: "other" },
];
const [HOSTILE1, HOSTILE2, OTHER] = USERS;
// Who sends which stalled body.
const STALL_PLANS = [
  ["1 user", STALLED_SIZES.map((size) => [HOSTILE1, size])],
  ["2 users sharing the set", STALLED_SIZES.map((size, i) => [i % 2 ? HOSTILE2 : HOSTILE1, size])],
  ["2 users, the set each", STALLED_SIZES.flatMap((size) => [[HOSTILE1, size], [HOSTILE2, size]])],
];

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const seconds = (ms) => `${(ms / 1000).toFixed(1)} s`;
const mib = (kib) => `${(kib / 1024).toFixed(1)} MiB`;
const gib = (kib) => `${(kib / MiB).toFixed(2)} GiB`;
const alive = (child) => child.exitCode === null && child.signalCode === null;

// VmSize, VmRSS and VmHWM in KiB, or null once the process is gone.
async function memory(pid) {
  try {
    const text = await readFile(`/proc/${pid}/status`, "utf8");
    const field = (name) => Number(new RegExp(`${name}:\\s+(\\d+)`).exec(text)?.[1] ?? NaN);
    return { size: field("VmSize"), rss: field("VmRSS"), hwm: field("VmHWM") };
  } catch {
    return null;
  }
}
const resetPeak = (pid) => writeFile(`/proc/${pid}/clear_refs`, "5").then(() => true, () => false);

async function healthz(base) {
  try {
    return String((await fetch(`${base}/healthz`, { signal: AbortSignal.timeout(5000) })).status);
  } catch (error) {
    return `failed (${error.cause?.code ?? error.name})`;
  }
}

const percentile = (values, p) => {
  if (!values.length) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
};

// A raw connection that notes the status of the first answer and when the server ended it.
function rawConnection(port) {
  const socket = net.connect({ host: "127.0.0.1", port });
  const conn = { socket, status: null, closed: false, error: null, started: performance.now(), endedAt: null };
  socket.on("data", (data) => {
    if (conn.status === null) {
      conn.status = Number(/^HTTP\/1\.1 (\d{3})/.exec(data.toString("latin1"))?.[1] ?? 0);
      conn.endedAt ??= performance.now();
    }
  });
  socket.on("error", (error) => (conn.error = error.code ?? error.message));
  socket.on("close", () => {
    conn.closed = true;
    conn.endedAt ??= performance.now();
  });
  conn.ended = () => conn.closed || conn.status !== null;
  conn.state = () =>
    conn.status !== null ? `answered ${conn.status}` : conn.closed ? `closed by the server${conn.error ? ` (${conn.error})` : ""}` : "open";
  conn.taken = () => socket.bytesWritten - socket.writableLength;
  return conn;
}

// Resolves with true once the socket can take more or has closed, with false when
// `ms` pass first (the server stopped reading).
const drained = (socket, ms) =>
  new Promise((resolve) => {
    const done = (moved) => {
      clearTimeout(timer);
      socket.off("drain", onMove);
      socket.off("close", onMove);
      resolve(moved);
    };
    const onMove = () => done(true);
    const timer = setTimeout(() => done(false), Math.max(0, ms));
    socket.on("drain", onMove);
    socket.on("close", onMove);
  });

// Writes `prefix`, then `bytes` of `a` in pieces of at most 1 MiB, waiting for 'drain',
// until all are written and handed to the kernel, the server answers or closes, the
// server takes nothing for IDLE_MS, or `deadline` passes. Notes how it stopped in
// `conn.sending`: "all sent", "ended", "not read" or "time bound".
async function send(conn, prefix, bytes, deadline) {
  const { socket } = conn;
  const wait = async () => {
    if (await drained(socket, Math.min(IDLE_MS, deadline - performance.now()))) {
      conn.lastMoved = performance.now();
      return true;
    }
    conn.sending = performance.now() >= deadline ? "time bound" : "not read";
    return false;
  };
  if (socket.connecting) await Promise.race([once(socket, "connect").catch(() => {}), once(socket, "close")]);
  conn.lastMoved = performance.now();
  if (!conn.ended() && !socket.write(prefix) && !(await wait())) return;
  for (let left = bytes; left > 0 && !conn.ended(); ) {
    if (performance.now() >= deadline) {
      conn.sending = "time bound";
      return;
    }
    const piece = Math.min(left, FILL.length);
    left -= piece;
    if (socket.write(piece === FILL.length ? FILL : FILL.subarray(0, piece))) conn.lastMoved = performance.now();
    else if (!(await wait())) return;
  }
  // The last pieces: 'drain' comes only after a refused write, so look at what is left.
  for (const until = Math.min(performance.now() + IDLE_MS, deadline); !conn.ended() && socket.writableLength > 0; ) {
    if (performance.now() >= until) {
      conn.sending = performance.now() >= deadline ? "time bound" : "not read";
      return;
    }
    await pause(20);
  }
  conn.lastMoved = performance.now();
  conn.sending = conn.ended() ? "ended" : "all sent";
}

const head = (method, path, headers) =>
  `${method} ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\n` +
  Object.entries(headers).map(([name, value]) => `${name}: ${value}\r\n`).join("") +
  "\r\n";

const mcpHead = (user, length) => head("POST", "/mcp", { ...mcpHeaders(user), "Content-Length": length });

const twoMiB = Buffer.from(JSON.stringify({
  jsonrpc: "2.0",
  id: 1,
  method: "tools/call",
  params: {
    name: "add_issue_attachment",
    arguments: { issue_id: "P-1", content: crypto.randomBytes(1_572_864).toString("base64"), filename: "small.bin" },
  },
}));

// Samples VmRSS every 100 ms until stopped; resolves with the largest seen (KiB).
function sampleRss(pid) {
  let top = 0;
  let running = true;
  const done = (async () => {
    while (running) {
      const m = await memory(pid);
      if (!m) break;
      top = Math.max(top, m.rss);
      await pause(100);
    }
    return top;
  })();
  return { stop: () => ((running = false), done) };
}

const SENDING = {
  "all sent": "all bytes sent",
  "not read": `the server took nothing for ${IDLE_MS / 1000} s`,
  "time bound": "stopped at the time bound",
};

// Phase 1: four connections, each an endless chunk-size line or an endless trailer line.
const CHUNKED_HEAD = head("POST", "/token", {
  "Content-Type": "application/x-www-form-urlencoded",
  "Transfer-Encoding": "chunked",
});
const ENDLESS = [
  ["endless chunk-size line", `${CHUNKED_HEAD}1;`],
  ["endless trailer line", `${CHUNKED_HEAD}1\r\na\r\n0\r\nX-Trailer: `],
];

async function endlessLines(bin, tracker, label, prefix) {
  const s = await startBenchServer(bin, "qn-hostile-", { trackerUrl: tracker.url, users: USERS });
  const conns = [];
  try {
    const pid = s.server.pid;
    const before = await memory(pid);
    const reset = await resetPeak(pid);
    const sampler = sampleRss(pid);
    const started = performance.now();
    const deadline = started + PHASE_SECONDS * 1000;
    for (let i = 0; i < 4; i++) conns.push(rawConnection(s.port));
    const finished = conns.map(async (conn) => {
      await send(conn, prefix, ENDLESS_MIB * MiB, deadline);
      conn.doneAt = conn.endedAt ?? conn.lastMoved ?? performance.now();
      conn.takenBytes = conn.taken();
    });
    await Promise.all(finished);
    await pause(1000);  // for an answer or a close after the last byte
    const end = await memory(pid);
    const sampled = await sampler.stop();
    const peak = Math.max(reset && end ? end.hwm : 0, sampled);
    const rows = conns.map((conn, i) => {
      const how = conn.ended() ? conn.state() : `${SENDING[conn.sending] ?? conn.sending}, ${conn.state()}`;
      return `| ${label} #${i + 1} | ${how} | ${(conn.takenBytes / MiB).toFixed(1)} MiB | ${seconds(conn.doneAt - conn.started)} |`;
    });
    const summary =
      `RSS ${mib(before.rss)} before; peak ${mib(peak)} (growth ${mib(peak - before.rss)}${reset ? "" : ", VmHWM not reset"}); ` +
      (end ? `${mib(end.rss)} at the end (growth ${mib(end.rss - before.rss)})` : "the process is gone") +
      `; ${alive(s.server) ? "alive" : `ended (${s.server.signalCode ?? s.server.exitCode})`}`;
    return { rows, summary };
  } finally {
    for (const conn of conns) conn.socket.destroy();
    await s.stop();
  }
}

// Phase 2: heads announcing 36,000,000 bytes under an address-space limit.
async function announcements(s, count, firstByte, start) {
  const conns = [];
  let sent = 0;
  let lastSeen = start;
  for (let at = 0; at < count && alive(s.server); at += HEAD_BATCH) {
    for (let i = at; i < Math.min(count, at + HEAD_BATCH); i++) {
      const conn = rawConnection(s.port);
      conn.socket.on("connect", () => {
        conn.socket.write(mcpHead(HOSTILE1, ANNOUNCED));
        // The byte in a read of its own, after the head was taken in.
        if (firstByte) setTimeout(() => conn.socket.writable && conn.socket.write("{"), FIRST_BYTE_AFTER_MS);
      });
      conns.push(conn);
      sent++;
    }
    await pause(200);
    lastSeen = (await memory(s.server.pid)) ?? lastSeen;
  }
  await pause(1000);
  const now = await memory(s.server.pid);
  const living = alive(s.server) && now !== null;
  const seen = living ? now : lastSeen;
  return {
    conns,
    row: [
      `${sent} heads${firstByte ? " with a first body byte" : ""}`,
      living ? "alive" : `died (${s.server.signalCode ?? `exit ${s.server.exitCode}`}) with ${sent} heads sent`,
      living ? await healthz(s.base) : "–",
      `${gib(start.size)} → ${gib(seen.size)} (+${mib(seen.size - start.size)})${living ? "" : " last seen"}`,
      `${mib(start.rss)} → ${mib(seen.rss)}`,
      tally(conns.map((c) => c.state())),
    ],
  };
}

// A server under the address-space limit, its memory taken once every thread has made
// its malloc arena (64 MiB of address space each), by a few rounds of signed-in requests.
async function startLimited(bin) {
  const s = await startBenchServer(bin, "qn-hostile-", { users: USERS, addressSpaceKiB: AS_LIMIT_KIB });
  const cold = await memory(s.server.pid);
  const ping = Buffer.from(JSON.stringify({ jsonrpc: "2.0", id: 1, method: "ping" }));
  for (let round = 0; round < WARM_UP_ROUNDS; round++)
    await Promise.all(Array.from({ length: 200 }, () => post(s.port, mcpHeaders(OTHER), ping, { timeout: CALL_DEADLINE_MS })));
  await pause(500);
  return { s, cold, start: await memory(s.server.pid) };
}

async function memoryByAnnouncement(bin) {
  const rows = [];
  let { s, cold, start } = await startLimited(bin);
  const colds = [cold];
  const conns = [];
  try {
    const silent = await announcements(s, HEADS, false, start);
    conns.push(...silent.conns);
    rows.push(silent.row);
    if (!alive(s.server)) {
      for (const conn of conns.splice(0)) conn.socket.destroy();
      await s.stop();
      ({ s, cold, start } = await startLimited(bin));
      colds.push(cold);
      silent.row[0] += "; next step on a fresh server";
    }
    const more = await announcements(s, HEADS, true, start);
    conns.push(...more.conns);
    rows.push(more.row);
    return { rows, colds };
  } finally {
    for (const conn of conns) conn.socket.destroy();
    await s.stop();
  }
}

// Phase 3 (a, b): stalled bodies of one or two users, another user's 2 MiB calls meanwhile.
async function stalledBodies(bin, tracker, label, plan) {
  const s = await startBenchServer(bin, "qn-hostile-", { trackerUrl: tracker.url, users: USERS });
  const bodies = [];
  try {
    const session = await openSession(s.port, OTHER);
    const started = performance.now();
    const deadline = started + STALL_WINDOW_MS;
    for (const [user, size] of plan) bodies.push({ conn: rawConnection(s.port), user, size });
    const stalling = Promise.all(
      bodies.map(async (body) => {
        await send(body.conn, mcpHead(body.user, body.size), body.size - HELD_BACK, deadline);
        body.doneAt = performance.now();
      }),
    ).then(() => performance.now());
    let inPlace = null;
    stalling.then((at) => (inPlace = at));

    const calls = [];
    for (let i = 0; i < 90; i++) {
      const at = performance.now();
      if (at > deadline || (inPlace !== null && at > inPlace + CALL_SECONDS * 1000)) break;
      calls.push(
        post(s.port, mcpHeaders(OTHER, session), twoMiB, { timeout: CALL_DEADLINE_MS }).then((reply) => ({
          at,
          stalled: inPlace !== null && at >= inPlace,
          outcome: outcome(reply),
          ms: performance.now() - at,
        })),
      );
      await pause(Math.max(0, at + 1000 - performance.now()));
    }
    const done = await Promise.all(calls);
    const placedAt = inPlace ?? (await stalling);
    const rows = [];
    for (const [when, group] of [
      [`while sending (0–${seconds(placedAt - started)})`, done.filter((c) => !c.stalled)],
      ["while stalled", done.filter((c) => c.stalled)],
    ]) {
      if (!group.length) continue;
      const served = group.filter((c) => c.outcome === "served").map((c) => c.ms);
      const refused = group.filter((c) => c.outcome === "HTTP 503").map((c) => c.ms);
      const firstRefused = group.find((c) => c.outcome === "HTTP 503");
      rows.push(
        `| ${label}, ${when} | ${group.length} | ` +
          `${served.length} | ${refused.length} | ${tally(group.map((c) => c.outcome))} | ` +
          `${served.length ? `${percentile(served, 50).toFixed(0)} / ${Math.max(...served).toFixed(0)} ms` : "–"} | ` +
          `${refused.length ? `${percentile(refused, 50).toFixed(0)} ms` : "–"} | ` +
          `${firstRefused ? seconds(firstRefused.at - started) : "–"} |`,
      );
    }
    const held = bodies.reduce((sum, b) => sum + b.conn.taken(), 0);
    // Bodies sent in full (but their last bytes) that the server ended later.
    const quiet = bodies
      .filter((b) => b.conn.sending === "all sent" && b.conn.ended())
      .map((b) => b.conn.endedAt - b.conn.lastMoved);
    const ends = quiet.length
      ? `; ${quiet.length} of those sent in full ended ${seconds(percentile(quiet, 50))} (median, max ` +
        `${seconds(Math.max(...quiet))}) after their last byte`
      : "";
    const at = performance.now() - started;
    const summary =
      `${label}: the stalled bodies after ${seconds(at)}: ` +
      `${tally(bodies.map((b) => (b.conn.ended() ? b.conn.state() : `open (${SENDING[b.conn.sending] ?? b.conn.sending})`)))}; their sockets took ${(held / MiB).toFixed(1)} MiB${ends}`;
    return { rows, summary };
  } finally {
    for (const body of bodies) body.conn.socket.destroy();
    await s.stop();
  }
}

// Phase 3 (c): how long a body that stops sending is kept.
async function silentBodies(bin, tracker) {
  const s = await startBenchServer(bin, "qn-hostile-", { trackerUrl: tracker.url, users: USERS });
  const cases = [
    ["head only", 0],
    [`head and a burst of ${BURST_MIB} MiB`, BURST_MIB * MiB],
  ].map(([label, burst]) => ({ label, burst, conn: rawConnection(s.port) }));
  try {
    const deadline = performance.now() + PHASE_SECONDS * 1000;
    await Promise.all(
      cases.map(async (c) => {
        await send(c.conn, mcpHead(HOSTILE1, ANNOUNCED), c.burst, deadline);
        c.quietFrom = c.conn.lastMoved ?? performance.now();
        while (!c.conn.ended() && performance.now() < deadline) await pause(50);
      }),
    );
    return cases.map(
      (c) =>
        `| ${c.label} | ${c.conn.ended() ? c.conn.state() : "still open"} | ` +
        `${c.conn.ended() ? seconds(c.conn.endedAt - c.quietFrom) : `over ${PHASE_SECONDS} s`} |`,
    );
  } finally {
    for (const c of cases) c.conn.socket.destroy();
    await s.stop();
  }
}

const tracker = await startAttachmentTracker();
try {
  for (const bin of bins) {
    console.log(`\n## ${bin}`);
    if (PHASES.has("1")) {
      console.log(`\nPhase 1: 4 anonymous connections, up to ${ENDLESS_MIB} MiB each\n`);
      console.log("| connection | ended | bytes its socket took | after |");
      console.log("|---|---|---|---|");
      const summaries = [];
      for (const [label, prefix] of ENDLESS) {
        const { rows, summary } = await endlessLines(bin, tracker, label, prefix);
        rows.forEach((row) => console.log(row));
        summaries.push(`- ${label}: ${summary}`);
      }
      console.log(`\n${summaries.join("\n")}`);
    }
    if (PHASES.has("2")) {
      console.log(`\nPhase 2: heads announcing ${ANNOUNCED.toLocaleString("en")} bytes, under ulimit -v ${AS_LIMIT_KIB}\n`);
      console.log("| step | the process | /healthz | VmSize | VmRSS | the heads |");
      console.log("|---|---|---|---|---|---|");
      const { rows, colds } = await memoryByAnnouncement(bin);
      for (const row of rows) console.log(`| ${row.join(" | ")} |`);
      console.log(`\nVmSize at the start, before the warm-up: ${colds.map((m) => gib(m.size)).join(", ")}`);
    }
    if (PHASES.has("3") || PHASES.has("3ab")) {
      console.log("\nPhase 3: stalled bodies; another user's 2 MiB calls, one a second\n");
      console.log("| case | calls | served | 503 | outcomes | served p50 / max | 503 after (p50) | first 503 at |");
      console.log("|---|---|---|---|---|---|---|---|");
      const summaries = [];
      for (const [label, plan] of STALL_PLANS) {
        const { rows, summary } = await stalledBodies(bin, tracker, label, plan);
        rows.forEach((row) => console.log(row));
        summaries.push(`- ${summary}`);
      }
      console.log(`\n${summaries.join("\n")}`);
    }
    if (PHASES.has("3") || PHASES.has("3c")) {
      console.log("\nPhase 3c: bodies that stop sending\n");
      console.log("| a body that stops | ended | after its last byte |");
      console.log("|---|---|---|");
      for (const row of await silentBodies(bin, tracker)) console.log(row);
    }
  }
} finally {
  tracker.server.close();
  tracker.server.closeAllConnections?.();
}
