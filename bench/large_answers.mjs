// Large answers of an ordinary tool: the fake tracker (QN_FAKE_TRACKER, by default
// /work/before-bin/fake-tracker, as a process of its own) answers get_current_user with
// a fullName of QN_NAME_MIB (8) MiB. For every binary of QN_MCP_BIN (comma-separated,
// alternating QN_RUNS (1) times, each run on a fresh server with a fresh store of
// QN_USERS (8) signed-in users):
//   1. each user makes QN_PER_USER (25) calls at once, every one on its own connection
//      whose client reads the first 64 KiB of the answer (or all of a short one) and
//      closes;
//   2. then QN_STALLED (100) calls, spread over the users, whose clients read nothing
//      for QN_STALL_SECONDS (20) and then read what is there for 3 s.
// Printed: peak RSS (VmHWM, reset before step 1) and RSS at each step's end, and how
// each answer began. Target: peak under 700 MiB with the 512 MiB payload budget.
// Every connection goes to 127.0.0.1, every loop is bounded in count and time, only
// the processes this script started are stopped (by their pid), their temporary
// directories removed.
//
//   QN_MCP_BIN=/work/before-bin/quorlan-mcp,build/quorlan-mcp node bench/large_answers.mjs
// Needs the sqlite3 command; root (or the server's owner) to reset the peak.
import { spawn } from "node:child_process";
import { once } from "node:events";
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

import { startBenchServer } from "./bench_server.mjs";
import { mcpHeaders, openSession, tally } from "./mcp_calls.mjs";

const setting = (name, fallback) => Number(process.env[name] ?? fallback);
const NAME_MIB = setting("QN_NAME_MIB", 8);
const PART = 65536;
const CALL_DEADLINE_MS = 60_000;

// The fake tracker with one fixture: the current user with a very long name.
async function startTracker() {
  const dir = await mkdtemp(path.join(os.tmpdir(), "qn-large-tracker-"));
  const me = { id: "1-1", login: "big", fullName: "n".repeat(NAME_MIB * 1024 * 1024), email: "big@example.com", banned: false };
  const fixtures = path.join(dir, "fixtures.json");
  await writeFile(fixtures, JSON.stringify([{ method: "GET", target: "/api/users/me?fields=id,login,fullName,email,banned", body: JSON.stringify(me) }]));
  const tracker = spawn(process.env.QN_FAKE_TRACKER ?? "/work/before-bin/fake-tracker", [fixtures], { stdio: ["pipe", "pipe", "inherit"] });
  const [url] = await once(readline.createInterface({ input: tracker.stdout }), "line");
  const closed = new Promise((resolve) => tracker.once("close", resolve));
  return {
    url,
    stop: async () => {
      tracker.stdin.end();
      const timer = setTimeout(() => tracker.kill("SIGKILL"), 5000);
      await closed;
      clearTimeout(timer);
      await rm(dir, { recursive: true, force: true });
    },
  };
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const status = async (pid, key) =>
  Number(new RegExp(`${key}:\\s+(\\d+)`).exec(await readFile(`/proc/${pid}/status`, "utf8"))[1]) / 1024;
const resetPeak = (pid) => writeFile(`/proc/${pid}/clear_refs`, "5");
const mib = (n) => n.toFixed(1);
let nextId = 1;
const callBody = () =>
  Buffer.from(JSON.stringify({ jsonrpc: "2.0", id: nextId++, method: "tools/call", params: { name: "get_current_user", arguments: {} } }));
const head = (headers, length) =>
  `POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n` +
  Object.entries(headers).map(([name, value]) => `${name}: ${value}\r\n`).join("") +
  `Content-Length: ${length}\r\n\r\n`;

// How an answer began, from its first bytes.
function began(first, closed) {
  const text = first.toString("utf8");
  const code = /^HTTP\/1\.1 (\d{3})/.exec(text)?.[1];
  if (!code) return closed ? "closed without an answer" : "nothing yet";
  if (/"result"/.test(text)) return `${code}, result`;
  const message = /"message":"([^"]{0,40})/.exec(text)?.[1];
  if (message) return `${code}, error "${message}…"`;
  return `${code}${closed ? ", closed" : ""}`;
}

// One call on its own connection; `reading` decides when its client reads.
function openCall(port, user, session) {
  const body = callBody();
  const socket = net.connect({ host: "127.0.0.1", port });
  const held = { socket, first: Buffer.alloc(0), length: 0, closed: false };
  socket.on("error", () => {});
  socket.on("close", () => (held.closed = true));
  socket.on("data", (data) => {
    held.length += data.length;
    if (held.first.length < PART) held.first = Buffer.concat([held.first, data]);
  });
  socket.write(head(mcpHeaders(user, session), body.length));
  socket.write(body);
  return held;
}

// Step 1: the client reads the first 64 KiB (or a short answer whole) and closes.
function partRead(port, user, session) {
  const held = openCall(port, user, session);
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer);
      held.socket.off("data", check);
      held.socket.off("close", done);
      resolve(began(held.first, held.closed));
      held.socket.destroy();
    };
    const check = () => {
      if (held.length >= PART || held.first.includes("\r\n0\r\n\r\n")) done();
    };
    const timer = setTimeout(done, CALL_DEADLINE_MS);
    held.socket.on("data", check);
    held.socket.on("close", done);
  });
}

async function run(bin, trackerUrl) {
  const users = Array.from({ length: setting("QN_USERS", 8) }, (_, i) => ({ id: i + 1, token: `large-${i}-token`, login: `large${i}` }));
  const s = await startBenchServer(bin, "qn-large-answers-", { trackerUrl, users });
  const stalled = [];
  try {
    const sessions = [];
    for (const user of users) sessions.push(await openSession(s.port, user));
    const rest = await status(s.server.pid, "VmRSS");
    await resetPeak(s.server.pid);

    const perUser = setting("QN_PER_USER", 25);
    let started = performance.now();
    const parts = await Promise.all(
      users.flatMap((user, u) => Array.from({ length: perUser }, () => partRead(s.port, user, sessions[u]))),
    );
    const partSeconds = (performance.now() - started) / 1000;
    const afterParts = await status(s.server.pid, "VmRSS");

    const count = setting("QN_STALLED", 100);
    for (let i = 0; i < count; i++) {
      const held = openCall(s.port, users[i % users.length], sessions[i % users.length]);
      held.socket.pause();
      stalled.push(held);
    }
    started = performance.now();
    await pause(setting("QN_STALL_SECONDS", 20) * 1000);
    const peak = await status(s.server.pid, "VmHWM");
    const afterStall = await status(s.server.pid, "VmRSS");
    for (const held of stalled) held.socket.resume();
    await pause(3000);

    console.log(`RSS at rest ${mib(rest)} MiB; peak RSS ${mib(peak)} MiB; after step 1 ${mib(afterParts)} MiB; after the stall ${mib(afterStall)} MiB`);
    console.log(`  step 1 (${parts.length} calls read in part, ${partSeconds.toFixed(1)} s): ${tally(parts)}`);
    console.log(`  step 2 (${count} calls unread for ${setting("QN_STALL_SECONDS", 20)} s): ${tally(stalled.map((held) => `${began(held.first, held.closed)}${held.length >= NAME_MIB * 1048576 ? ", whole" : ""}`))}`);
  } finally {
    for (const held of stalled) held.socket.destroy();
    await s.stop();
  }
}

async function main() {
  const bins = (process.env.QN_MCP_BIN ?? "").split(",").filter(Boolean);
  if (!bins.length) throw new Error("QN_MCP_BIN must name the server binary (or several, comma-separated)");
  const tracker = await startTracker();
  try {
    for (let round = 0; round < setting("QN_RUNS", 1); round++) {
      for (const bin of bins) {
        console.log(`\n## ${bin}  (load average ${(await readFile("/proc/loadavg", "utf8")).split(" ").slice(0, 3).join(" ")})`);
        await run(bin, tracker.url);
      }
    }
  } finally {
    await tracker.stop();
  }
}

await main();
