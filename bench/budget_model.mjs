// The payload budget's model under four loads, for every binary of QN_MCP_BIN
// (comma-separated, each phase on a fresh server with a fresh store of signed-in
// users), against a tracker on a thread of its own that answers list_projects with
// QN_LIST_MIB (16.6) MiB (Content-Length given) and get_current_user with a short user:
//   1. list: 8 users each keep 3 list_projects calls going for QN_LIST_SECONDS (30),
//      every client reading its whole answer: answers served and refused, peak RSS
//      (VmHWM, reset before the phase).
//   2. small: 200 users each make one get_current_user call, all at once (sessions
//      opened first): how each ended.
//   3. tokens: 540 anonymous POST /token bodies announcing 65,000 bytes, 45,000 sent
//      then 300 B/s; once all are open, an honest token request (a short form): its
//      status and time.
//   4. slow bodies: one user sends 4 /mcp bodies of 32 MiB at 300 KiB/s each, while 4
//      other users loop get_current_user for the bodies' first QN_SLOW_SECONDS (30):
//      how those calls ended.
// QN_PHASES (1,2,3,4) picks phases. Every connection goes to 127.0.0.1, every loop is
// bounded in count and time, only the servers this script started are stopped (by
// their pid), their directories removed.
//
//   QN_MCP_BIN=/work/ref-b8660ec/build/quorlan-mcp,build/quorlan-mcp node bench/budget_model.mjs
// Needs the sqlite3 command; root (or the server's owner) to reset the peak.
import { once } from "node:events";
import { readFile, writeFile } from "node:fs/promises";
import http from "node:http";
import net from "node:net";
import { Worker, isMainThread, parentPort, workerData } from "node:worker_threads";

import { startBenchServer } from "./bench_server.mjs";
import { mcpHeaders, openSession, post, tally } from "./mcp_calls.mjs";

const setting = (name, fallback) => Number(process.env[name] ?? fallback);
const MiB = 1024 * 1024;
const PROJECTS_PATH = "/api/admin/projects";
const ME_PATH = "/api/users/me";

// --- The tracker, on its own thread ---------------------------------------------------

function trackerMain() {
  const target = Math.round(workerData.listMiB * MiB);
  const projects = [];
  let size = 2;
  for (let i = 0; size < target; i++) {
    const project = {
      id: `0-${i}`,
      shortName: `P${i}`,
      name: `Project ${i}`,
      description: "d".repeat(300),
      archived: false,
      leader: { id: `1-${i % 50}`, login: `lead${i % 50}`, fullName: "Lead", email: "lead@example.com", banned: false },
    };
    const text = JSON.stringify(project);
    projects.push(text);
    size += text.length + 1;
  }
  const list = Buffer.from(`[${projects.join(",")}]`);
  const me = Buffer.from(JSON.stringify({ id: "1-1", login: "me", fullName: "Me", email: "me@example.com", banned: false }));
  const server = http.createServer((request, response) => {
    request.resume();
    request.on("end", () => {
      const body = request.url.startsWith(PROJECTS_PATH) ? list : me;
      response.writeHead(200, { "Content-Type": "application/json", "Content-Length": body.length });
      response.end(body);
    });
  });
  server.listen(0, "127.0.0.1", () => parentPort.postMessage({ url: `http://127.0.0.1:${server.address().port}`, bytes: list.length }));
  parentPort.on("message", () => server.close(() => process.exit(0)));
}

async function startTracker() {
  const worker = new Worker(new URL(import.meta.url), { workerData: { role: "tracker", listMiB: setting("QN_LIST_MIB", 16.6) } });
  const [{ url, bytes }] = await once(worker, "message");
  return { url, bytes, stop: () => worker.postMessage("stop") };
}

// --- Helpers ----------------------------------------------------------------------------

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const peakMiB = async (pid) => Number(/VmHWM:\s+(\d+)/.exec(await readFile(`/proc/${pid}/status`, "utf8"))[1]) / 1024;
const resetPeak = (pid) => writeFile(`/proc/${pid}/clear_refs`, "5").catch(() => {});
const users = (n, prefix) => Array.from({ length: n }, (_, i) => ({ id: i + 1, token: `${prefix}-${i}-token`, login: `${prefix}${i}` }));
const call = (id, name) => Buffer.from(JSON.stringify({ jsonrpc: "2.0", id, method: "tools/call", params: { name, arguments: {} } }));

async function withServer(bin, people, tracker, work) {
  let server;
  for (let attempt = 0; !server; attempt++) {
    // A random port may be taken by another process: another one then.
    try {
      server = await startBenchServer(bin, "qn-budget-model-", { trackerUrl: tracker.url, users: people });
    } catch (error) {
      if (attempt >= 3) throw error;
    }
  }
  try {
    return await work(server);
  } finally {
    await server.stop();
  }
}

// How a call ended, from the head of its answer (a large one is not parsed).
function outcome(reply) {
  if (reply.status === 0) return `failed: ${reply.text}`;
  if (reply.status !== 200) return `HTTP ${reply.status}`;
  const at = reply.text.indexOf("data: ");
  if (at < 0) return "no answer";
  const head = reply.text.slice(at, at + 300);
  const error = /"error":\{"code":(-?\d+)/.exec(head);
  if (error) return `error ${error[1]}`;
  if (/"isError":true/.test(reply.text.slice(-2000))) return /busy/.test(reply.text) ? "tool error: busy" : "tool error";
  return "served";
}

// --- Phases -----------------------------------------------------------------------------

async function listLoad(bin, tracker) {
  const people = users(8, "list");
  const seconds = setting("QN_LIST_SECONDS", 30);
  return withServer(bin, people, tracker, async (server) => {
    const sessions = await Promise.all(people.map((user) => openSession(server.port, user)));
    await resetPeak(server.server.pid);
    const ends = [];
    const until = Date.now() + seconds * 1000;
    let id = 1;
    const loop = async (user, session) => {
      for (let n = 0; n < 10_000 && Date.now() < until; n++)
        ends.push(outcome(await post(server.port, mcpHeaders(user, session), call(id++, "list_projects"), { timeout: 120_000 })));
    };
    await Promise.all(people.flatMap((user, i) => [0, 1, 2].map(() => loop(user, sessions[i]))));
    const served = ends.filter((e) => e === "served").length;
    return `list: ${served} answers, ${ends.length - served} refused (${tally(ends.filter((e) => e !== "served"))}); peak RSS ${(await peakMiB(server.server.pid)).toFixed(0)} MiB`;
  });
}

async function smallCalls(bin, tracker) {
  const people = users(200, "small");
  return withServer(bin, people, tracker, async (server) => {
    const sessions = [];
    for (let i = 0; i < people.length; i += 20)
      sessions.push(...(await Promise.all(people.slice(i, i + 20).map((user) => openSession(server.port, user)))));
    const ends = await Promise.all(people.map((user, i) => post(server.port, mcpHeaders(user, sessions[i]), call(1, "get_current_user"), { timeout: 60_000 }).then((r) => outcome(r))));
    return `small: ${tally(ends)}`;
  });
}

// A body sent in part, then `rate` bytes a second until `stop()`; ends with its socket.
function trickle(port, head, first, total, rate) {
  const socket = net.connect(port, "127.0.0.1");
  socket.on("error", () => {});
  let sent = 0, timer;
  socket.on("connect", () => {
    socket.write(head);
    socket.write(Buffer.alloc(first, 0x61));
    sent = first;
    timer = setInterval(() => {
      const n = Math.min(Math.ceil(rate / 10), total - sent);
      if (n <= 0 || socket.destroyed) return clearInterval(timer);
      socket.write(Buffer.alloc(n, 0x61));
      sent += n;
    }, 100);
  });
  return { stop: () => (clearInterval(timer), socket.destroy()), socket };
}

async function tokens(bin, tracker) {
  return withServer(bin, users(1, "token"), tracker, async (server) => {
    const length = 65_000;
    const head = `POST /token HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: ${length}\r\n\r\n`;
    const bodies = [];
    for (let i = 0; i < 540; i++) {
      bodies.push(trickle(server.port, head, 45_000, length, 300));
      if (i % 50 === 49) await pause(50);
    }
    await pause(2000);
    const form = "grant_type=authorization_code&code=unknown&redirect_uri=http%3A%2F%2F127.0.0.1%2Fcb&client_id=bench&code_verifier=x";
    const started = Date.now();
    const status = await new Promise((resolve) => {
      const request = http.request(
        { host: "127.0.0.1", port: server.port, path: "/token", method: "POST", agent: false, timeout: 90_000,
          headers: { "Content-Type": "application/x-www-form-urlencoded", "Content-Length": form.length } },
        (response) => { response.resume(); response.on("end", () => resolve(response.statusCode)); });
      request.on("error", (e) => resolve(`failed: ${e.code ?? e.message}`));
      request.on("timeout", () => request.destroy(new Error("timed out")));
      request.end(form);
    });
    const ms = Date.now() - started;
    const open = bodies.filter((b) => !b.socket.destroyed).length;
    bodies.forEach((b) => b.stop());
    return `tokens: honest token answered ${status} after ${ms} ms (${open} of 540 trickling bodies open)`;
  });
}

async function slowBodies(bin, tracker) {
  const people = users(5, "slow");
  const [hog, ...others] = people;
  const seconds = setting("QN_SLOW_SECONDS", 30);
  return withServer(bin, people, tracker, async (server) => {
    const hogSession = await openSession(server.port, hog);
    const sessions = await Promise.all(others.map((user) => openSession(server.port, user)));
    const length = 32 * MiB;
    const headers = { ...mcpHeaders(hog, hogSession), "Content-Length": length };
    const head = `POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n${Object.entries(headers).map(([k, v]) => `${k}: ${v}`).join("\r\n")}\r\n\r\n`;
    const bodies = [0, 1, 2, 3].map(() => trickle(server.port, head, 64 * 1024, length, 300 * 1024));
    await pause(1000);
    const ends = [];
    const until = Date.now() + seconds * 1000;
    await Promise.all(others.map(async (user, i) => {
      for (let n = 0; n < 10_000 && Date.now() < until; n++) {
        ends.push(outcome(await post(server.port, mcpHeaders(user, sessions[i]), call(n + 1, "get_current_user"), { timeout: 30_000 })));
        await pause(200);
      }
    }));
    bodies.forEach((b) => b.stop());
    const served = ends.filter((e) => e === "served").length;
    return `slow bodies: others' calls ${served} of ${ends.length} served (${tally(ends)})`;
  });
}

// --- Main -------------------------------------------------------------------------------

if (!isMainThread && workerData?.role === "tracker") {
  trackerMain();
} else {
  const bins = (process.env.QN_MCP_BIN ?? "").split(",").filter(Boolean);
  if (!bins.length) throw new Error("QN_MCP_BIN must name the server binary (or several, comma-separated)");
  const phases = (process.env.QN_PHASES ?? "1,2,3,4").split(",").map(Number);
  const tracker = await startTracker();
  console.log(`tracker list answer: ${(tracker.bytes / MiB).toFixed(1)} MiB`);
  const run = { 1: listLoad, 2: smallCalls, 3: tokens, 4: slowBodies };
  try {
    for (const phase of phases)
      for (const bin of bins) console.log(`${bin}: ${await run[phase](bin, tracker)}`);
  } finally {
    tracker.stop();
  }
}
