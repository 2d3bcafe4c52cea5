// The payload budget under pressure: five set-ups, each run for every binary of
// QN_MCP_BIN (comma-separated, one after the other, each phase on a fresh server with a
// fresh store of signed-in users) against a tracker in this process, on a thread of its
// own, that lists a 25 MiB attachment on issue P-1 and a 2 MiB one on P-2, serves their
// bytes (after QN_HOLD_MS, 6,000, to users whose login starts with "hold"), and takes
// uploads. Peak RSS is VmHWM, reset before each phase.
//   1. unread: one user asks for the 25 MiB attachment on connections whose client never
//      reads, QN_UNREAD_AT_ONCE (4) at a time (each batch given QN_UNREAD_GAP_MS, 1,500,
//      to be answered), QN_UNREAD (40) in all, then held 5 s: peak RSS, then how each
//      answer began (read at the end). Target: under 700 MiB. With QN_UNREAD_READ (0)
//      set, each client first reads that many bytes of its answer, then stops reading.
//      Then another user's 25 MiB download, read as it comes, is timed.
//   2. downloads: seven users each keep a 25 MiB download waiting for its tracker
//      answer, eight users loop 2 MiB downloads and one user loops 25 MiB downloads, for
//      QN_DOWNLOAD_SECONDS (40); then again with that user looping 2 MiB downloads: the
//      small downloads per second in each, and the large ones served of tried. Target:
//      small ones keep at least half their rate, the large one served in 1 try of 3.
//   3. slow bodies: four users each keep two /mcp bodies announcing 33,554,000 bytes
//      open, 33,530,000 sent at once then 1,470 every 4.9 s, each re-sent as it ends,
//      while another user makes a 2 MiB add_issue_attachment call, 1 s after the last
//      one ended, for QN_SLOW_SECONDS (150): that user's outcomes, and the attackers'
//      upload rate. Target: refused at most twice.
//   4. own uploads: one user alone sends uploads at the limit (26,214,400 bytes as
//      base64), each on its own connection and session, 2, 4 and 7 at once with
//      Content-Length and 7 chunked, QN_ROUNDS (3) rounds each: how each ended. Target:
//      all served.
//   6. small bodies: one user opens 600 connections to /mcp each announcing 1,048,576
//      bytes, sends all but the last 30,000 and then 300 B/s; then, on a fresh server,
//      2,000 anonymous POST /token bodies announcing 65,000 bytes, 45,000 sent then
//      300 B/s; each held QN_SMALL_SECONDS (30) after the last is open, while another
//      user makes a 2 MiB call 1 s after the last one ended: peak RSS and those calls'
//      outcomes. Targets: under 250 MiB and 150 MiB.
//   7. several users' uploads: K users (QN_UPLOAD_USERS, 6,8) each send one upload at the
//      limit at once, each on its own connection and session, QN_ROUNDS (3) rounds: how
//      each ended and when. Target: all served.
//   8. a paced reader: one user reads a 25 MiB download at QN_READ_RATE (1,000,000) bytes
//      a second, QN_PACED_READS (3) times, while another user keeps QN_WAITERS (10) 25 MiB
//      downloads running (so some always wait for room): how each paced download ended.
//      Target: every one served. Then, likewise, one user sends a 25 MiB upload (its
//      34,952,534-byte body) at QN_UPLOAD_RATE (1,250,000) bytes a second, QN_PACED_READS
//      times, beside the same downloads. Target: every one served.
//   9. re-armed bodies: one user keeps 8 /mcp bodies open (7 announcing 36,000,000
//      bytes, one 16,000,000), all but 64 bytes sent at once, each re-sent as the server
//      ends it, while another user makes a 2 MiB call 1 s after the last one ended, for
//      QN_REARM_SECONDS (60): that user's outcomes. Target: none refused.
//  10. the heavy mix: 16 users each loop uploads at the limit and 16 others loop 25 MiB
//      downloads, for QN_MIX_SECONDS (60): how each kind ended, served per minute.
//      Target: uploads served at least a quarter as often as downloads.
//  11. many paced readers: 8 users each start QN_PACED_EACH (5) 25 MiB downloads at once,
//      every one read at QN_READ_RATE (1,000,000) bytes a second: how each ended, and the
//      peak anonymous RSS (RssAnon, sampled every 200 ms). Target: all whole, under 300 MiB.
//  12. download loops: 16 users each loop 25 MiB downloads, read as they come, for
//      QN_LOOP_SECONDS (45): served and refused.
// QN_ITEMS (1,2,3,4,6) picks set-ups (7 to 12 run when named). Every connection goes to 127.0.0.1, every loop is
// bounded in count and time, only the servers this script started are stopped (by their
// pid), their temporary directories removed.
//
//   QN_MCP_BIN=/work/before/build/quorlan-mcp,build/quorlan-mcp node bench/budget_pressure.mjs
// Needs the sqlite3 command; root (or the server's owner) to reset the peak.
import crypto from "node:crypto";
import { once } from "node:events";
import { readFile, writeFile } from "node:fs/promises";
import http from "node:http";
import net from "node:net";
import { Worker, isMainThread, parentPort, workerData } from "node:worker_threads";

import { startBenchServer } from "./bench_server.mjs";
import { mcpHeaders, openSession, outcome, post, tally } from "./mcp_calls.mjs";

const setting = (name, fallback) => Number(process.env[name] ?? fallback);
const LARGE = 26_214_400;
const SMALL = 2 * 1024 * 1024;
const HOLD_MS = setting("QN_HOLD_MS", 6000);
const CALL_DEADLINE_MS = 120_000;

// The tracker, on its own thread.
if (!isMainThread && workerData?.role === "tracker") {
  const fill = (size) => {
    const bytes = Buffer.alloc(size);
    for (let i = 0; i < size; i++) bytes[i] = (i * 2654435761) >>> 24;
    return bytes;
  };
  const files = { "8-1": fill(LARGE), "8-2": fill(SMALL) };
  const lists = {
    "P-1": JSON.stringify([{ id: "8-1", name: "large.bin", url: "/api/files/8-1", size: LARGE, mimeType: "application/octet-stream" }]),
    "P-2": JSON.stringify([{ id: "8-2", name: "small.bin", url: "/api/files/8-2", size: SMALL, mimeType: "application/octet-stream" }]),
  };
  const user = JSON.stringify({ id: "1-2", login: "other", fullName: "Other", email: "o@example.com" });
  const server = http.createServer((request, response) => {
    request.resume();
    request.on("end", () => {
      const path = request.url.split("?")[0];
      const json = (text) => {
        response.writeHead(200, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(text) });
        response.end(text);
      };
      const file = /^\/api\/files\/([\w-]+)/.exec(path);
      if (file) {
        const bytes = files[file[1]] ?? files["8-2"];
        const send = () => {
          response.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": bytes.length });
          response.end(bytes);
        };
        if ((request.headers.authorization ?? "").includes("ostrum-hold")) setTimeout(send, HOLD_MS);
        else send();
      } else if (path === "/api/users/me") json(user);
      else json(/\/issues\/P-2\//.test(path) ? lists["P-2"] : lists["P-1"]);
    });
  });
  server.keepAliveTimeout = 60_000;
  server.listen(0, "127.0.0.1", () => parentPort.postMessage(`http://127.0.0.1:${server.address().port}`));
}

async function main() {
  const bins = (process.env.QN_MCP_BIN ?? "").split(",").filter(Boolean);
  if (!bins.length) throw new Error("QN_MCP_BIN must name the server binary (or several, comma-separated)");
  const items = new Set((process.env.QN_ITEMS ?? "1,2,3,4,6").split(",").map((i) => i.trim()));
  const worker = new Worker(new URL(import.meta.url), { workerData: { role: "tracker" } });
  const [trackerUrl] = await once(worker, "message");
  try {
    const runs = { 1: unread, 2: downloads, 3: slowBodies, 4: ownUploads, 6: smallBodies, 7: usersUploads,
                   8: pacedReader, 9: rearmedBodies, 10: heavyMix, 11: pacedReaders, 12: downloadLoops };
    for (const item of ["1", "2", "3", "4", "6", "7", "8", "9", "10", "11", "12"]) {
      if (!items.has(item)) continue;
      for (const bin of bins) {
        console.log(`\n## item ${item}: ${bin}  (load average ${(await readFile("/proc/loadavg", "utf8")).split(" ").slice(0, 3).join(" ")})`);
        await runs[item](bin, trackerUrl);
      }
    }
  } finally {
    await worker.terminate();
  }
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const peakMiB = async (pid) =>
  Number(/VmHWM:\s+(\d+)/.exec(await readFile(`/proc/${pid}/status`, "utf8"))[1]) / 1024;
const rssMiB = async (pid) =>
  Number(/VmRSS:\s+(\d+)/.exec(await readFile(`/proc/${pid}/status`, "utf8"))[1]) / 1024;
const resetPeak = (pid) => writeFile(`/proc/${pid}/clear_refs`, "5");
const users = (prefix, n, from) =>
  Array.from({ length: n }, (_, i) => ({ id: from + i, token: `${prefix}-${i}-token`, login: `${prefix}${i}` }));
const call = (name, args) =>
  Buffer.from(JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/call", params: { name, arguments: args } }));
const downloadCall = (issue) => call("get_issue_attachment", { issue_id: issue, attachment_id: issue === "P-1" ? "8-1" : "8-2" });
const uploadCall = (bytes) =>
  call("add_issue_attachment", { issue_id: "P-1", content: crypto.randomBytes(bytes).toString("base64"), filename: "big.bin" });
const twoMiBCall = uploadCall(1_572_864);  // 2 MiB of base64
const head = (path, headers, announced) =>
  `POST ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\n` +
  Object.entries(headers).map(([name, value]) => `${name}: ${value}\r\n`).join("") +
  `Content-Length: ${announced}\r\n\r\n`;
const mib = (n) => n.toFixed(1);

// One download on its own connection; the answer counted, not kept. `served`, or how it
// ended (the answer parsed when it is small).
function fetchAnswer(port, headers, body) {
  return new Promise((resolve) => {
    const sent = http.request(
      { host: "127.0.0.1", port, path: "/mcp", method: "POST", agent: false, timeout: CALL_DEADLINE_MS,
        headers: { ...headers, "Content-Length": body.length } },
      (response) => {
        let text = "";
        let length = 0;
        response.on("data", (piece) => {
          if (text.length < 65536) text += piece.toString("utf8");
          length += piece.length;
        });
        const done = () => {
          if (length >= 65536) resolve(response.statusCode === 200 && text.includes('"result"') ? "served" : `HTTP ${response.statusCode}, ${length} bytes`);
          else {
            let ended = outcome({ status: response.statusCode, text });
            if (ended === "no answer") ended = `no answer (HTTP ${response.statusCode}, ${length} bytes${text ? `: ${JSON.stringify(text.slice(0, 40))}` : ""})`;
            const message = /"message":"([^"]{0,60})/.exec(text)?.[1] ?? /"text":"([^"]{0,60})/.exec(text)?.[1];
            resolve(ended === "served" || !message ? ended : `${ended} "${message}"`);
          }
        };
        response.on("end", done);
        response.on("error", done);
      },
    );
    sent.on("error", (error) => resolve(`failed: ${error.code ?? error.message}`));
    sent.on("timeout", () => sent.destroy(new Error("timed out")));
    sent.end(body);
  });
}

// Another user's 2 MiB calls, each 1 s after the last ended, until `stop()`.
function otherCalls(port, user, session) {
  const results = [];
  let stopped = false;
  const done = (async () => {
    while (!stopped) {
      const started = performance.now();
      const reply = await post(port, mcpHeaders(user, session), twoMiBCall, { timeout: 30_000 });
      results.push({ outcome: outcome(reply, "ok"), ms: performance.now() - started });
      if (!stopped) await pause(1000);
    }
  })();
  return {
    results,
    stop: async () => {
      stopped = true;
      await done;
      const served = results.filter((r) => r.outcome === "ok").map((r) => r.ms).sort((a, b) => a - b);
      const p50 = served.length ? served[Math.floor(served.length / 2)].toFixed(0) : "-";
      const max = served.length ? served[served.length - 1].toFixed(0) : "-";
      return `${tally(results.map((r) => r.outcome))} (served p50 ${p50} ms, max ${max} ms)`;
    },
  };
}

// 1. Answers nobody reads.
async function unread(bin, trackerUrl) {
  const [hog, other] = users("unread", 2, 1);
  const s = await startBenchServer(bin, "qn-pressure-", { trackerUrl, users: [hog, other] });
  const sockets = [];
  try {
    const sessions = [];
    for (let i = 0; i < 4; i++) sessions.push(await openSession(s.port, hog));
    const rest = await rssMiB(s.server.pid);
    await resetPeak(s.server.pid);
    const total = setting("QN_UNREAD", 40);
    const atOnce = setting("QN_UNREAD_AT_ONCE", 4);
    const body = downloadCall("P-1");
    const readFirst = setting("QN_UNREAD_READ", 0);
    for (let i = 0; i < total; i++) {
      const socket = net.connect({ host: "127.0.0.1", port: s.port });
      socket.on("error", () => {});
      const held = { socket, first: Buffer.alloc(0), closed: false, closedBeforeRead: false, length: 0 };
      socket.on("close", () => (held.closed = true));
      socket.on("end", () => (held.ended = true));
      socket.on("data", (data) => {
        held.length += data.length;
        if (held.first.length < 65536) held.first = Buffer.concat([held.first, data]);
        if (!held.resumed && held.length >= readFirst) socket.pause();
      });
      socket.write(head("/mcp", mcpHeaders(hog, sessions[i % sessions.length]), body.length));
      socket.write(body);
      if (readFirst === 0) socket.pause();
      sockets.push(held);
      if ((i + 1) % atOnce === 0) await pause(setting("QN_UNREAD_GAP_MS", 1500));
    }
    await pause(5000);
    const peak = await peakMiB(s.server.pid);
    const now = await rssMiB(s.server.pid);
    // Another user's download now, read as it comes.
    const otherSession = await openSession(s.port, other);
    const probeStart = performance.now();
    const probe = await fetchAnswer(s.port, mcpHeaders(other, otherSession), downloadCall("P-1"));
    const probeSeconds = (performance.now() - probeStart) / 1000;
    // How each unread answer began: read it for up to 3 s (what the kernel holds, and
    // what the server still writes); whether the server had ended it.
    for (const held of sockets) {
      held.resumed = true;
      held.socket.resume();
    }
    await pause(3000);
    const read = sockets.reduce((sum, held) => sum + held.length, 0);
    const began = sockets.map((held) => {
      const text = held.first.toString("utf8");
      const status = /^HTTP\/1\.1 (\d{3})/.exec(text)?.[1];
      if (!status) return held.closed ? "closed without an answer" : "nothing yet";
      if (/"error"/.test(text.slice(0, 4096))) return `${status}, JSON-RPC error`;
      if (/"isError":true/.test(text)) return `${status}, tool error`;
      if (/"result"/.test(text)) return `${status}, result`;
      return `${status}${held.closed ? ", closed" : ""}`;
    }).map((began, i) => `${began}, ${sockets[i].ended ? "ended by the server" : "still open"}${sockets[i].length >= 30_000_000 ? ", whole" : ""}`);
    console.log(`unread downloads: ${total}, ${atOnce} at a time, ${readFirst} bytes of each read first`);
    console.log(`RSS at rest ${mib(rest)} MiB; peak RSS ${mib(peak)} MiB; RSS after 5 s held ${mib(now)} MiB`);
    console.log(`answers as they began (read at the end for 3 s, ${mib(read / 1048576)} MiB in all): ${tally(began)}`);
    console.log(`another user's 25 MiB download meanwhile: ${probe} after ${probeSeconds.toFixed(1)} s`);
  } finally {
    for (const held of sockets) held.socket.destroy();
    await s.stop();
  }
}

// 2. Downloads that wait, small ones looping, and a large one looping.
async function downloads(bin, trackerUrl) {
  const seconds = setting("QN_DOWNLOAD_SECONDS", 40);
  const holders = users("hold", 7, 1);
  const small = users("small", 8, 10);
  const [large] = users("large", 1, 20);
  for (const largeLoops of ["P-1", "P-2"]) {
    const s = await startBenchServer(bin, "qn-pressure-", { trackerUrl, users: [...holders, ...small, large] });
    try {
      const sessions = new Map();
      for (const user of [...holders, ...small, large]) sessions.set(user, await openSession(s.port, user));
      await resetPeak(s.server.pid);
      const end = performance.now() + seconds * 1000;
      const loop = async (user, issue, results) => {
        while (performance.now() < end)
          results.push(await fetchAnswer(s.port, mcpHeaders(user, sessions.get(user)), downloadCall(issue)));
      };
      const held = [], smallResults = [], largeResults = [];
      const started = performance.now();
      const holding = holders.map((user) => loop(user, "P-1", held));
      await pause(500);  // the holders first
      const smallStart = performance.now();
      await Promise.all([...small.map((user) => loop(user, "P-2", smallResults)), loop(large, largeLoops, largeResults), ...holding]);
      const smallSeconds = (end - smallStart) / 1000;
      const servedSmall = smallResults.filter((r) => r === "served").length;
      console.log(`large user loops ${largeLoops === "P-1" ? "25 MiB" : "2 MiB"} downloads, ${seconds} s (all ended after ${((performance.now() - started) / 1000).toFixed(1)} s)`);
      console.log(`  small downloads: ${(servedSmall / smallSeconds).toFixed(2)} served/s; ${tally(smallResults)}`);
      console.log(`  large user's downloads: ${tally(largeResults)}`);
      console.log(`  holders' 25 MiB downloads: ${tally(held)}`);
      console.log(`  peak RSS ${mib(await peakMiB(s.server.pid))} MiB`);
    } finally {
      await s.stop();
    }
  }
}

// 3. Nearly complete bodies that move a few hundred bytes a second.
async function slowBodies(bin, trackerUrl) {
  const seconds = setting("QN_SLOW_SECONDS", 150);
  const attackers = users("slow", 4, 1);
  const [other] = users("other", 1, 10);
  const s = await startBenchServer(bin, "qn-pressure-", { trackerUrl, users: [...attackers, other] });
  const ANNOUNCED = 33_554_000, BURST = 33_530_000, STEP = 1_470, EVERY_MS = 4_900;
  const burst = Buffer.alloc(BURST, 0x61);
  const step = Buffer.alloc(STEP, 0x61);
  let sentBytes = 0, bodies = 0;
  const ends = [];
  let stopped = false;
  const live = new Set();
  const keepBody = async (user, session) => {
    while (!stopped) {
      const socket = net.connect({ host: "127.0.0.1", port: s.port });
      live.add(socket);
      bodies++;
      const opened = performance.now();
      let status = null;
      socket.on("error", () => {});
      socket.on("data", (data) => (status ??= /^HTTP\/1\.1 (\d{3})/.exec(data.toString("latin1"))?.[1] ?? "?"));
      const closed = new Promise((resolve) => socket.once("close", resolve));
      socket.write(head("/mcp", mcpHeaders(user, session), ANNOUNCED));
      socket.write(burst);
      const timer = setInterval(() => {
        if (!socket.destroyed) socket.write(step);
      }, EVERY_MS);
      const stop = new Promise((resolve) => {
        const check = setInterval(() => stopped && (clearInterval(check), resolve()), 200);
        closed.then(() => clearInterval(check));
      });
      await Promise.race([closed, stop]);
      clearInterval(timer);
      sentBytes += socket.bytesWritten;
      if (!stopped) ends.push(`${status ? `answered ${status}` : "closed"} after ${Math.round((performance.now() - opened) / 5000) * 5} s`);
      socket.destroy();
      live.delete(socket);
      if (!stopped) await pause(100);
    }
  };
  try {
    const sessions = new Map();
    for (const user of [...attackers, other]) sessions.set(user, await openSession(s.port, user));
    await resetPeak(s.server.pid);
    const started = performance.now();
    const keeping = attackers.flatMap((user) => [keepBody(user, sessions.get(user)), keepBody(user, sessions.get(user))]);
    await pause(2000);  // the bursts in
    const calls = otherCalls(s.port, other, sessions.get(other));
    await pause(seconds * 1000);
    const callOutcome = await calls.stop();
    stopped = true;
    await Promise.all(keeping);
    const elapsed = (performance.now() - started) / 1000;
    console.log(`slow bodies for ${seconds} s: another user's 2 MiB calls: ${callOutcome}`);
    console.log(`  attackers: ${bodies} bodies opened, ${mib(sentBytes / 1048576 / elapsed)} MiB/s sent; ended: ${tally(ends)}`);
    console.log(`  peak RSS ${mib(await peakMiB(s.server.pid))} MiB`);
  } finally {
    stopped = true;
    for (const socket of live) socket.destroy();
    await s.stop();
  }
}

// 4. One user's own uploads at the limit, several at once.
async function ownUploads(bin, trackerUrl) {
  const [user] = users("uploads", 1, 1);
  const body = uploadCall(LARGE);
  const rounds = setting("QN_ROUNDS", 3);
  const s = await startBenchServer(bin, "qn-pressure-", { trackerUrl, users: [user] });
  try {
    for (const [n, chunked] of [[2, false], [4, false], [7, false], [7, true]]) {
      const perRound = [];
      const all = [];
      await resetPeak(s.server.pid);
      for (let round = 0; round < rounds; round++) {
        const sessions = [];
        for (let i = 0; i < n; i++) sessions.push(await openSession(s.port, user));
        const replies = await Promise.all(sessions.map((session) => post(s.port, mcpHeaders(user, session), body, { chunked, timeout: CALL_DEADLINE_MS })));
        const outcomes = replies.map((reply) => outcome(reply, "ok"));
        perRound.push(outcomes.filter((o) => o === "ok").length);
        all.push(...outcomes);
      }
      console.log(`${n} at once, ${chunked ? "chunked" : "Content-Length"}: served ${perRound.join(", ")} of ${n} (${all.filter((o) => o === "ok").length} of ${n * rounds}); ${tally(all)}; peak RSS ${mib(await peakMiB(s.server.pid))} MiB`);
    }
  } finally {
    await s.stop();
  }
}

// 7. Several users' uploads at the limit at once, one each.
async function usersUploads(bin, trackerUrl) {
  const body = uploadCall(LARGE);
  const rounds = setting("QN_ROUNDS", 3);
  for (const k of (process.env.QN_UPLOAD_USERS ?? "6,8").split(",").map(Number)) {
    const uploaders = users("uploader", k, 1);
    const s = await startBenchServer(bin, "qn-pressure-", { trackerUrl, users: uploaders });
    try {
      const all = [];
      const times = [];
      await resetPeak(s.server.pid);
      for (let round = 0; round < rounds; round++) {
        const sessions = [];
        for (const user of uploaders) sessions.push(await openSession(s.port, user));
        const started = performance.now();
        const replies = await Promise.all(uploaders.map(async (user, i) => {
          const reply = await post(s.port, mcpHeaders(user, sessions[i]), body, { timeout: CALL_DEADLINE_MS });
          times.push(performance.now() - started);
          return reply;
        }));
        all.push(...replies.map((reply) => outcome(reply, "ok")));
      }
      times.sort((a, b) => a - b);
      console.log(`${k} users, one upload each at once, ${rounds} rounds: served ${all.filter((o) => o === "ok").length} of ${k * rounds}; ${tally(all)}; ended after ${(times[0] / 1000).toFixed(1)}-${(times[times.length - 1] / 1000).toFixed(1)} s; peak RSS ${mib(await peakMiB(s.server.pid))} MiB`);
    } finally {
      await s.stop();
    }
  }
}

// One download read at `rate` bytes a second: `served`, or how it ended.
function pacedDownload(port, headers, body, rate) {
  return new Promise((resolve) => {
    const started = performance.now();
    const sent = http.request(
      { host: "127.0.0.1", port, path: "/mcp", method: "POST", agent: false, timeout: CALL_DEADLINE_MS * 2,
        headers: { ...headers, "Content-Length": body.length } },
      (response) => {
        let length = 0;
        let start = "";
        response.on("data", (piece) => {
          length += piece.length;
          if (start.length < 4096) start += piece.toString("latin1");
          const due = started + (length / rate) * 1000;
          const wait = due - performance.now();
          if (wait > 0) {
            response.pause();
            setTimeout(() => response.resume(), wait);
          }
        });
        const done = (how) => {
          const whole = response.complete && start.includes('"result"');
          resolve(whole ? "served" : `${how} after ${length} bytes (HTTP ${response.statusCode})`);
        };
        response.on("end", () => done("ended"));
        response.on("error", () => done("cut"));
        response.on("aborted", () => done("cut"));
      },
    );
    sent.on("error", (error) => resolve(`failed: ${error.code ?? error.message}`));
    sent.on("timeout", () => sent.destroy(new Error("timed out")));
    sent.end(body);
  });
}

// One upload whose body is sent at `rate` bytes a second: `ok`, or how it ended.
function pacedUpload(port, headers, body, rate) {
  return new Promise((resolve) => {
    const started = performance.now();
    const request = http.request(
      { host: "127.0.0.1", port, path: "/mcp", method: "POST", agent: false, timeout: CALL_DEADLINE_MS * 2,
        headers: { ...headers, "Content-Length": body.length } },
      (response) => {
        let text = "";
        response.setEncoding("utf8");
        response.on("data", (piece) => (text += piece));
        const done = () => resolve(`${outcome({ status: response.statusCode, text }, "ok")} after ${((performance.now() - started) / 1000).toFixed(0)} s`.replace(/^ok after \d+ s$/, "ok"));
        response.on("end", done);
        response.on("error", done);
      },
    );
    request.on("error", (error) => resolve(`failed: ${error.code ?? error.message}`));
    request.on("timeout", () => request.destroy(new Error("timed out")));
    (async () => {
      const PIECE = 65536;
      for (let at = 0; at < body.length && !request.destroyed; at += PIECE) {
        const wait = started + (at / rate) * 1000 - performance.now();
        if (wait > 0) await pause(wait);
        if (!request.write(body.subarray(at, at + PIECE))) await once(request, "drain").catch(() => {});
      }
      request.end();
    })();
  });
}

// 8. A download read at a steady, modest rate while another user's downloads wait.
async function pacedReader(bin, trackerUrl) {
  const rate = setting("QN_READ_RATE", 1_000_000);
  const reads = setting("QN_PACED_READS", 3);
  const waiters = setting("QN_WAITERS", 10);
  const [reader, busy] = users("paced", 2, 1);
  const s = await startBenchServer(bin, "qn-pressure-", { trackerUrl, users: [reader, busy] });
  try {
    const readerSession = await openSession(s.port, reader);
    const busySessions = [];
    for (let i = 0; i < waiters; i++) busySessions.push(await openSession(s.port, busy));
    await resetPeak(s.server.pid);
    let stopped = false;
    const busyResults = [];
    const looping = busySessions.map(async (session) => {
      while (!stopped) busyResults.push(await fetchAnswer(s.port, mcpHeaders(busy, session), downloadCall("P-1")));
    });
    await pause(1000);
    const paced = [];
    for (let i = 0; i < reads; i++)
      paced.push(await pacedDownload(s.port, mcpHeaders(reader, readerSession), downloadCall("P-1"), rate));
    const uploadRate = setting("QN_UPLOAD_RATE", 1_250_000);
    const upload = uploadCall(LARGE);
    const uploads = [];
    for (let i = 0; i < reads; i++)
      uploads.push(await pacedUpload(s.port, mcpHeaders(reader, readerSession), upload, uploadRate));
    stopped = true;
    await Promise.all(looping);
    console.log(`25 MiB downloads read at ${rate} B/s beside ${waiters} of another user's: ${tally(paced)}`);
    console.log(`25 MiB uploads (${upload.length} bytes) sent at ${uploadRate} B/s beside them: ${tally(uploads)}`);
    console.log(`  the other user's downloads: ${tally(busyResults)}; peak RSS ${mib(await peakMiB(s.server.pid))} MiB`);
  } finally {
    await s.stop();
  }
}

// 9. One user's bodies, all but 64 bytes sent at once, re-sent as each ends.
async function rearmedBodies(bin, trackerUrl) {
  const seconds = setting("QN_REARM_SECONDS", 60);
  const [hog, other] = users("rearm", 2, 1);
  const s = await startBenchServer(bin, "qn-pressure-", { trackerUrl, users: [hog, other] });
  const sizes = [...Array(7).fill(36_000_000), 16_000_000];
  let stopped = false, bodies = 0;
  const live = new Set();
  const keepBody = async (session, announced) => {
    const burst = Buffer.alloc(announced - 64, 0x61);
    while (!stopped) {
      const socket = net.connect({ host: "127.0.0.1", port: s.port });
      live.add(socket);
      bodies++;
      socket.on("error", () => {});
      const closed = new Promise((resolve) => socket.once("close", resolve));
      socket.write(head("/mcp", mcpHeaders(hog, session), announced));
      socket.write(burst);
      const stop = new Promise((resolve) => {
        const check = setInterval(() => stopped && (clearInterval(check), resolve()), 200);
        closed.then(() => clearInterval(check));
      });
      await Promise.race([closed, stop]);
      socket.destroy();
      live.delete(socket);
      if (!stopped) await pause(50);
    }
  };
  try {
    const hogSession = await openSession(s.port, hog);
    const otherSession = await openSession(s.port, other);
    await resetPeak(s.server.pid);
    const keeping = sizes.map((announced) => keepBody(hogSession, announced));
    await pause(2000);
    const calls = otherCalls(s.port, other, otherSession);
    await pause(seconds * 1000);
    const callOutcome = await calls.stop();
    stopped = true;
    await Promise.all(keeping);
    console.log(`re-armed bodies for ${seconds} s (${bodies} opened): another user's 2 MiB calls: ${callOutcome}`);
    console.log(`  peak RSS ${mib(await peakMiB(s.server.pid))} MiB`);
  } finally {
    stopped = true;
    for (const socket of live) socket.destroy();
    await s.stop();
  }
}

// 10. Many users looping uploads at the limit beside many looping large downloads.
async function heavyMix(bin, trackerUrl) {
  const seconds = setting("QN_MIX_SECONDS", 60);
  const uploaders = users("mixup", 16, 1);
  const downloaders = users("mixdown", 16, 20);
  const s = await startBenchServer(bin, "qn-pressure-", { trackerUrl, users: [...uploaders, ...downloaders] });
  try {
    const sessions = new Map();
    for (const user of [...uploaders, ...downloaders]) sessions.set(user, await openSession(s.port, user));
    const body = uploadCall(LARGE);
    await resetPeak(s.server.pid);
    const end = performance.now() + seconds * 1000;
    const up = [], down = [];
    const loopUploads = async (user) => {
      while (performance.now() < end)
      {
        const reply = await post(s.port, mcpHeaders(user, sessions.get(user)), body, { timeout: CALL_DEADLINE_MS });
        const ended = outcome(reply, "served");
        const message = ended.startsWith("error") ? /"message":"([^"]{0,60})/.exec(reply.text)?.[1] : null;
        up.push(message ? `${ended} "${message}"` : ended);
      }
    };
    const loopDownloads = async (user) => {
      while (performance.now() < end) down.push(await fetchAnswer(s.port, mcpHeaders(user, sessions.get(user)), downloadCall("P-1")));
    };
    const started = performance.now();
    await Promise.all([...uploaders.map(loopUploads), ...downloaders.map(loopDownloads)]);
    const minutes = (performance.now() - started) / 60000;
    const servedUp = up.filter((o) => o === "served").length, servedDown = down.filter((o) => o === "served").length;
    console.log(`heavy mix for ${seconds} s (all ended after ${(minutes * 60).toFixed(0)} s): uploads served ${servedUp} (${(servedUp / minutes).toFixed(1)}/min), downloads served ${servedDown} (${(servedDown / minutes).toFixed(1)}/min), ratio ${servedDown ? (servedUp / servedDown).toFixed(2) : "-"}`);
    console.log(`  uploads: ${tally(up)}`);
    console.log(`  downloads: ${tally(down)}`);
    console.log(`  peak RSS ${mib(await peakMiB(s.server.pid))} MiB`);
  } finally {
    await s.stop();
  }
}

// 11. Many downloads at once, each read at a modest rate.
async function pacedReaders(bin, trackerUrl) {
  const rate = setting("QN_READ_RATE", 1_000_000);
  const each = setting("QN_PACED_EACH", 5);
  const readers = users("reader", 8, 1);
  const s = await startBenchServer(bin, "qn-pressure-", { trackerUrl, users: readers });
  try {
    const sessions = new Map();
    for (const user of readers) sessions.set(user, await openSession(s.port, user));
    let peakAnon = 0, sampling = true;
    const sampler = (async () => {
      while (sampling) {
        const anon = /RssAnon:\s+(\d+)/.exec(await readFile(`/proc/${s.server.pid}/status`, "utf8").catch(() => ""));
        if (anon) peakAnon = Math.max(peakAnon, Number(anon[1]) / 1024);
        await pause(200);
      }
    })();
    const started = performance.now();
    const results = await Promise.all(readers.flatMap((user) =>
      Array.from({ length: each }, () => pacedDownload(s.port, mcpHeaders(user, sessions.get(user)), downloadCall("P-1"), rate))));
    sampling = false;
    await sampler;
    console.log(`${results.length} 25 MiB downloads by ${readers.length} users at once, each read at ${rate} B/s (${((performance.now() - started) / 1000).toFixed(0)} s): ${tally(results)}`);
    console.log(`  peak RssAnon ${mib(peakAnon)} MiB; peak RSS ${mib(await peakMiB(s.server.pid))} MiB`);
  } finally {
    await s.stop();
  }
}

// 12. Many users looping large downloads, read as they come.
async function downloadLoops(bin, trackerUrl) {
  const seconds = setting("QN_LOOP_SECONDS", 45);
  const loopers = users("looper", 16, 1);
  const s = await startBenchServer(bin, "qn-pressure-", { trackerUrl, users: loopers });
  try {
    const sessions = new Map();
    for (const user of loopers) sessions.set(user, await openSession(s.port, user));
    await resetPeak(s.server.pid);
    const end = performance.now() + seconds * 1000;
    const results = [];
    const started = performance.now();
    await Promise.all(loopers.map(async (user) => {
      while (performance.now() < end) results.push(await fetchAnswer(s.port, mcpHeaders(user, sessions.get(user)), downloadCall("P-1")));
    }));
    const served = results.filter((r) => r === "served").length;
    console.log(`16 users looping 25 MiB downloads for ${seconds} s (all ended after ${((performance.now() - started) / 1000).toFixed(0)} s): served ${served}, refused or failed ${results.length - served}`);
    console.log(`  ${tally(results)}; peak RSS ${mib(await peakMiB(s.server.pid))} MiB`);
  } finally {
    await s.stop();
  }
}

// 6. Many small bodies held open, by one user and by anonymous clients.
async function smallBodies(bin, trackerUrl) {
  const seconds = setting("QN_SMALL_SECONDS", 30);
  const [hog, other] = users("small", 2, 1);
  for (const [label, count, path, announced, trickleFrom, signedIn] of [
    ["one user's 600 /mcp bodies of 1,048,576 bytes", 600, "/mcp", 1_048_576, 1_048_576 - 30_000, true],
    ["2,000 anonymous POST /token bodies of 65,000 bytes", 2000, "/token", 65_000, 45_000, false],
  ]) {
    const s = await startBenchServer(bin, "qn-pressure-", { trackerUrl, users: [hog, other] });
    const sockets = [];
    let trickle;
    try {
      const hogSession = signedIn ? await openSession(s.port, hog) : null;
      const otherSession = await openSession(s.port, other);
      const rest = await rssMiB(s.server.pid);
      await resetPeak(s.server.pid);
      const calls = otherCalls(s.port, other, otherSession);
      const headers = signedIn ? mcpHeaders(hog, hogSession) : { "Content-Type": "application/x-www-form-urlencoded" };
      const prefix = Buffer.alloc(trickleFrom, 0x61);
      const step = Buffer.alloc(300, 0x61);
      // 300 bytes a second to each body from its first second on.
      trickle = setInterval(() => {
        for (const held of sockets)
          if (!held.socket.destroyed && held.sent + 300 < announced) {
            held.socket.write(step);
            held.sent += 300;
          }
      }, 1000);
      for (let i = 0; i < count; i++) {
        const socket = net.connect({ host: "127.0.0.1", port: s.port });
        const held = { socket, status: null, closed: false, error: null, sent: trickleFrom };
        socket.on("error", (error) => (held.error ??= error.code ?? error.message));
        socket.on("close", () => (held.closed = true));
        socket.on("data", (data) => (held.status ??= /^HTTP\/1\.1 (\d{3})/.exec(data.toString("latin1"))?.[1] ?? "?"));
        socket.write(head(path, headers, announced));
        socket.write(prefix);
        sockets.push(held);
        if (i % 50 === 49) await pause(100);
      }
      const opened = performance.now();
      await pause(seconds * 1000);
      const peak = await peakMiB(s.server.pid);
      const now = await rssMiB(s.server.pid);
      const callOutcome = await calls.stop();
      const stand = tally(sockets.map((h) => (h.status ? `answered ${h.status}` : h.closed ? `closed${h.error ? ` (${h.error})` : ""}` : "open")));
      console.log(`${label}, held ${seconds} s after the last opened (${((performance.now() - opened) / 1000).toFixed(0)} s of trickle):`);
      console.log(`  RSS at rest ${mib(rest)} MiB; peak RSS ${mib(peak)} MiB; at the end ${mib(now)} MiB`);
      console.log(`  the bodies: ${stand}`);
      console.log(`  another user's 2 MiB calls: ${callOutcome}`);
    } finally {
      clearInterval(trickle);
      for (const held of sockets) held.socket.destroy();
      await s.stop();
    }
  }
}

if (isMainThread) await main();
