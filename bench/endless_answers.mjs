// Benchmark of the tracker answer cap: peak resident memory of the server (stdio) while
// tool calls meet a tracker whose answers never end, and while one call meets a 300 MiB
// answer announced by its Content-Length. The tracker is a Node server on 127.0.0.1 in
// this process; every endless answer stops after 40 s at the latest.
//
//   QN_MCP_BIN=build/quorlan-mcp [QN_MCP_BASE_BIN=/work/base/build/quorlan-mcp] \
//     node bench/endless_answers.mjs [calls=20]
//
// With QN_MCP_BASE_BIN the same runs go against that binary first, then QN_MCP_BIN. A
// server whose memory passes 3 GiB is stopped (by its pid) and reported as such.
import http from "node:http";
import { readFileSync, writeFileSync } from "node:fs";

import { StdioPeer } from "./stdio_peer.mjs";

const calls = Math.min(Number(process.argv[2] ?? 20), 100);
const answerSeconds = 40; // longer than three attempts of 10 s
const callDeadlineMs = 60_000;
const killKiB = 3 * 1024 * 1024;
const bins = [
  ["before", process.env.QN_MCP_BASE_BIN],
  ["after", process.env.QN_MCP_BIN],
].filter(([, bin]) => bin);
if (!process.env.QN_MCP_BIN) throw new Error("QN_MCP_BIN must name the server binary");

const status = (pid) => readFileSync(`/proc/${pid}/status`, "utf8");
const kib = (pid, field) => Number(new RegExp(`${field}:\\s+(\\d+)`).exec(status(pid))[1]);
const mib = (k) => (k / 1024).toFixed(1);
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// Room in the socket's buffer again, or the connection gone.
const drained = (res) =>
  new Promise((resolve) => {
    const done = () => {
      res.off("drain", done);
      res.off("close", done);
      resolve();
    };
    res.on("drain", done);
    res.on("close", done);
  });

// ---- the tracker ----

let scenario = "endless";
let requests = 0;
let bodyBytes = 0;
const piece = Buffer.from(" ".repeat(1024 * 1024));
const bigSize = 300 * 1024 * 1024;

async function endless(res) {
  res.writeHead(200, { "Content-Type": "application/json" }); // chunked
  const until = Date.now() + answerSeconds * 1000;
  let open = true;
  res.on("close", () => (open = false));
  while (open && Date.now() < until) {
    bodyBytes += piece.length;
    if (!res.write(piece)) await drained(res);
  }
  res.destroy();
}

async function big(res) {
  // A JSON string of 300 MiB in all, announced up front.
  res.writeHead(200, { "Content-Type": "application/json", "Content-Length": String(bigSize) });
  let open = true;
  res.on("close", () => (open = false));
  let left = bigSize;
  const quote = Buffer.from('"');
  const fill = Buffer.from("x".repeat(piece.length));
  if (!res.write(quote)) await drained(res);
  left -= 2;
  while (open && left > 0) {
    const part = left >= fill.length ? fill : fill.subarray(0, left);
    left -= part.length;
    bodyBytes += part.length;
    if (!res.write(part)) await drained(res);
  }
  if (open) res.end(quote);
}

const tracker = http.createServer((req, res) => {
  requests++;
  req.resume();
  (scenario === "endless" ? endless(res) : big(res)).catch(() => res.destroy());
});
await new Promise((resolve) => tracker.listen(0, "127.0.0.1", resolve));
const baseUrl = `http://127.0.0.1:${tracker.address().port}`;

// ---- the server over stdio ----

// `count` concurrent tool calls against the current scenario: peak RSS, time, the
// answers' texts (counted), the tracker requests and the body bytes sent.
async function measure(bin, count) {
  const peer = new StdioPeer(bin, baseUrl, { stderr: "ignore" });
  await peer.start();
  const pid = peer.child.pid;
  const restKiB = kib(pid, "VmRSS");
  writeFileSync(`/proc/${pid}/clear_refs`, "5"); // resets VmHWM
  requests = 0;
  bodyBytes = 0;
  let killed = false;
  const watch = setInterval(() => {
    try {
      if (!killed && kib(pid, "VmRSS") > killKiB) {
        killed = true;
        process.kill(pid, "SIGKILL");
      }
    } catch {}
  }, 20);
  let peakKiB = 0;
  const sample = setInterval(() => {
    try {
      peakKiB = Math.max(peakKiB, kib(pid, "VmHWM"));
    } catch {}
  }, 50);
  const started = performance.now();
  const one = () =>
    Promise.race([
      peer.request("tools/call", { name: "list_issue_custom_fields", arguments: { issue_id: "BEN-1" } }),
      peer.exited.then(() => ({ error: { message: "server gone" } })),
      pause(callDeadlineMs).then(() => ({ error: { message: "no answer in time" } })),
    ]);
  const answers = await Promise.all(Array.from({ length: count }, one));
  const seconds = (performance.now() - started) / 1000;
  clearInterval(watch);
  clearInterval(sample);
  try {
    peakKiB = Math.max(peakKiB, kib(pid, "VmHWM"));
  } catch {}
  const texts = new Map();
  for (const a of answers) {
    const text = (a.error?.message ?? a.result?.content?.[0]?.text ?? "ok").replace(/http:\/\/127\.0\.0\.1:\d+/, "…");
    texts.set(text, (texts.get(text) ?? 0) + 1);
  }
  if (peer.child.exitCode === null && !killed) {
    peer.child.stdin.end();
    await Promise.race([peer.exited, pause(5000)]);
    if (peer.child.exitCode === null) process.kill(pid, "SIGKILL");
  }
  return { restKiB, peakKiB, seconds, texts, requests, bodyBytes, killed };
}

try {
  const rows = [];
  for (const [name, bin] of bins) {
    for (const [what, count] of [
      ["endless", 1],
      ["endless", calls],
      ["big", 1],
    ]) {
      scenario = what;
      const r = await measure(bin, count);
      rows.push({ name, what, count, ...r });
      await pause(500);
    }
  }
  console.log(`| binary | answer | calls | RSS at rest | peak RSS | time | tracker requests | body bytes sent | answers |`);
  console.log(`|---|---|---|---|---|---|---|---|---|`);
  for (const r of rows) {
    const answer = r.what === "endless" ? "endless" : "300 MiB, announced";
    const peak = r.killed ? `> ${mib(killKiB)} MiB (stopped)` : `${mib(r.peakKiB)} MiB`;
    const clip = (t) => (t.length > 240 ? t.slice(0, 240) + "…" : t);
    const texts = [...r.texts].map(([t, n]) => `${n} × "${clip(t)}"`).join("; ");
    console.log(
      `| ${r.name} | ${answer} | ${r.count} | ${mib(r.restKiB)} MiB | ${peak} | ${r.seconds.toFixed(1)} s | ${r.requests} | ${(r.bodyBytes / 1048576).toFixed(0)} MiB | ${texts} |`,
    );
  }
} finally {
  tracker.closeAllConnections();
  tracker.close();
}
