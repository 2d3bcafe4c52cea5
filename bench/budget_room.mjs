// Who gets the room for request bodies. For each binary in QN_MCP_BIN (comma-separated,
// run one after the other, each phase on a fresh server with two signed-in users and a
// small tracker in this process that takes uploads):
//   1. 64 anonymous connections each send a head announcing a 4 MiB body (to /register,
//      /token, /healthz, an unknown path and /mcp without a token, in turn) and nothing
//      more; then another user's 2 MiB tools/call (add_issue_attachment) is timed:
//      served, or refused with 503;
//   2. the same with 20 heads of one signed-in user announcing 32 MiB on /mcp;
//   3. QN_UPLOADS (8) uploads of one user at the limit (26,214,400 bytes as base64) at once with Content-Length,
//      then 8 chunked: how each ended, and how long the batch took.
// Also reports the server's peak resident memory (VmHWM, reset before each phase).
//
//   QN_MCP_BIN=/work/before/build/quorlan-mcp,build/quorlan-mcp node bench/budget_room.mjs
// Needs the sqlite3 command; root (or the server's owner) to reset the peak. Every
// connection goes to 127.0.0.1; each call has a deadline of 120 s, each head is held
// at most until its phase ends.
import crypto from "node:crypto";
import { readFile, writeFile } from "node:fs/promises";
import net from "node:net";

import { startBenchServer } from "./bench_server.mjs";
import { mcpHeaders, openSession, outcome, post, startAttachmentTracker, tally } from "./mcp_calls.mjs";

const bins = (process.env.QN_MCP_BIN ?? "").split(",").filter(Boolean);
if (!bins.length) throw new Error("QN_MCP_BIN must name the server binary (or several, comma-separated)");

const MiB = 1024 * 1024;
const LIMIT = 26_214_400;
const CALL_DEADLINE_MS = 120_000;
const UPLOADS = Math.min(Number(process.env.QN_UPLOADS ?? 8), 16);  // at once, in phase 3
const SETTLE_MS = 1000;  // for the server to take in the heads before the call
const USERS = [
  { id: 1, token: "room-hog", login: "hog" },
  { id: 2, token: "room-other", login: "other" },
];
const [HOG, OTHER] = USERS;

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const peakMiB = async (pid) =>
  Number(/VmHWM:\s+(\d+)/.exec(await readFile(`/proc/${pid}/status`, "utf8"))[1]) / 1024;
const resetPeak = (pid) => writeFile(`/proc/${pid}/clear_refs`, "5");

const uploadMessage = (bytes) =>
  Buffer.from(JSON.stringify({
    jsonrpc: "2.0",
    id: 1,
    method: "tools/call",
    params: {
      name: "add_issue_attachment",
      arguments: { issue_id: "P-1", content: crypto.randomBytes(bytes).toString("base64"), filename: "big.bin" },
    },
  }));
const atTheLimit = uploadMessage(LIMIT);
const twoMiB = uploadMessage(1_572_864);  // 2 MiB of base64

// Heads that announce a body and send none of it; each notes the status it got, if any.
function holdHeads(port, heads) {
  return heads.map((text) => {
    const socket = net.connect({ host: "127.0.0.1", port });
    const held = { socket, status: null };
    socket.on("data", (data) => {
      held.status ??= Number(/^HTTP\/1\.1 (\d{3})/.exec(data.toString("latin1"))?.[1] ?? 0);
    });
    socket.on("error", () => {});
    socket.write(text);
    return held;
  });
}

const head = (method, path, headers, announced) =>
  `${method} ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\n` +
  Object.entries(headers).map(([name, value]) => `${name}: ${value}\r\n`).join("") +
  `Content-Length: ${announced}\r\n\r\n`;

const ANONYMOUS = [
  ["POST", "/register", { "Content-Type": "application/json" }],
  ["POST", "/token", { "Content-Type": "application/x-www-form-urlencoded" }],
  ["GET", "/healthz", {}],
  ["POST", "/nowhere", {}],
  ["POST", "/mcp", { "Content-Type": "application/json", Accept: "application/json, text/event-stream" }],
];

// Phases 1 and 2: the heads, then the other user's 2 MiB call.
async function headsThenCall(bin, tracker, label, heads) {
  const s = await startBenchServer(bin, "qn-budget-room-", { trackerUrl: tracker.url, users: USERS });
  try {
    const session = await openSession(s.port, OTHER);
    await resetPeak(s.server.pid);
    const held = holdHeads(s.port, heads);
    await pause(SETTLE_MS);
    const started = performance.now();
    const reply = await post(s.port, mcpHeaders(OTHER, session), twoMiB, { timeout: CALL_DEADLINE_MS });
    const ms = performance.now() - started;
    const answered = tally(held.map((h) => (h.status === null ? "no answer yet" : `answered ${h.status}`)));
    for (const h of held) h.socket.destroy();
    return `| ${label} | ${outcome(reply, "ok")} | ${ms.toFixed(0)} ms | ${answered} | ${(await peakMiB(s.server.pid)).toFixed(1)} MiB |`;
  } finally {
    await s.stop();
  }
}

// Phase 3: 8 uploads at the limit at once, one session each.
async function uploads(bin, tracker, chunked) {
  const s = await startBenchServer(bin, "qn-budget-room-", { trackerUrl: tracker.url, users: USERS });
  try {
    const sessions = [];
    for (let i = 0; i < UPLOADS; i++) sessions.push(await openSession(s.port, HOG));
    await resetPeak(s.server.pid);
    const started = performance.now();
    const replies = await Promise.all(sessions.map((session) => post(s.port, mcpHeaders(HOG, session), atTheLimit, { chunked, timeout: CALL_DEADLINE_MS })));
    const seconds = (performance.now() - started) / 1000;
    const label = `${UPLOADS} uploads at the limit, ${chunked ? "chunked" : "Content-Length"}`;
    return `| ${label} | ${tally(replies.map((reply) => outcome(reply, "ok")))} | ${seconds.toFixed(1)} s | | ${(await peakMiB(s.server.pid)).toFixed(1)} MiB |`;
  } finally {
    await s.stop();
  }
}

const tracker = await startAttachmentTracker();
try {
  for (const bin of bins) {
    console.log(`\n${bin}\n`);
    console.log("| phase | outcome | time | the heads | peak RSS |");
    console.log("|---|---|---|---|---|");
    const anonymous = Array.from({ length: 64 }, (_, i) => {
      const [method, path, headers] = ANONYMOUS[i % ANONYMOUS.length];
      return head(method, path, headers, 4 * MiB);
    });
    console.log(await headsThenCall(bin, tracker, "2 MiB call after 64 anonymous heads of 4 MiB", anonymous));
    const signedIn = Array.from({ length: 20 }, () => head("POST", "/mcp", mcpHeaders(HOG), 32 * MiB));
    console.log(await headsThenCall(bin, tracker, "2 MiB call after 20 signed-in heads of 32 MiB", signedIn));
    console.log(await uploads(bin, tracker, false));
    console.log(await uploads(bin, tracker, true));
  }
} finally {
  tracker.server.close();
  tracker.server.closeAllConnections?.();
}
