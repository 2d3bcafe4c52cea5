// Fairness between users on the outbound lane: one user fires --hog calls of
// `get_current_user` at once against a slow fake tracker (each answered after 3-6 s),
// and while they fill the lane another user makes --probes calls one after another
// (the tracker answers that user's requests after 50 ms). Reports, for each binary in
// QN_MCP_BIN (comma-separated, run one after the other), the other user's calls:
// served or refused, and their latency; and the first user's calls served and refused.
//
//   QN_MCP_BIN=/work/base/build/quorlan-mcp,build/quorlan-mcp node bench/fair_lanes.mjs [--hog 1700] [--probes 10]
// Needs the sqlite3 command. Everything runs on 127.0.0.1; each call has a deadline
// of 30 s and the run of one binary at most 90 s.
import { once } from "node:events";
import http from "node:http";
import { parseArgs } from "node:util";

import { HttpConnection, sseMessages } from "./load/http_connection.mjs";
import { PROTOCOL_VERSION } from "./load/mcp_session.mjs";
import { startBenchServer } from "./bench_server.mjs";

const { values: opt } = parseArgs({
  options: {
    hog: { type: "string", default: "1700" },
    probes: { type: "string", default: "10" },
    "per-session": { type: "string", default: "100" },
  },
});
const HOG_CALLS = Math.min(Number(opt.hog), 5000);
const PROBES = Math.min(Number(opt.probes), 100);
const PER_SESSION = Math.max(1, Number(opt["per-session"]));
const CALL_DEADLINE_MS = 30000;
const RUN_BOUND_MS = 90000;
const bins = (process.env.QN_MCP_BIN ?? "").split(",").filter(Boolean);
if (!bins.length) throw new Error("QN_MCP_BIN must name the server binary (or several, comma-separated)");

const USERS = [
  { id: 1, token: "fair-hog", ostrum: "ostrum-hog", login: "hog" },
  { id: 2, token: "fair-other", ostrum: "ostrum-other", login: "other" },
];
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The slow tracker: the current user, after 3-6 s for the first user and 50 ms for
// the other. Counts the requests it holds.
async function startTracker() {
  const tracker = { open: 0, requests: 0 };
  const server = http.createServer((request, response) => {
    tracker.requests++;
    const user = USERS.find((u) => request.headers.authorization === `Bearer ${u.ostrum}`) ?? USERS[0];
    const delay = user === USERS[0] ? 3000 + Math.random() * 3000 : 50;
    tracker.open++;
    const timer = setTimeout(() => {
      tracker.open--;
      const body = JSON.stringify({ $type: "Me", id: `1-${user.id}`, login: user.login, fullName: user.login, email: `${user.login}@example.test`, banned: false });
      response.writeHead(200, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) });
      response.end(body);
    }, delay);
    response.on("close", () => {
      if (!response.writableFinished) {
        clearTimeout(timer);
        tracker.open--;
      }
    });
  });
  server.keepAliveTimeout = 60000;
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  tracker.baseUrl = `http://127.0.0.1:${server.address().port}`;
  tracker.close = () => {
    server.closeAllConnections();
    server.close();
  };
  return tracker;
}

// The binary over HTTP on a fresh store holding both users.
const startServer = (bin, tracker) => startBenchServer(bin, "qn-fair-", { trackerUrl: tracker.baseUrl, users: USERS });

// One POST to /mcp on a connection of its own; {status, headers, body}.
async function post(port, token, sessionId, message) {
  const connection = await HttpConnection.open(port);
  try {
    const body = JSON.stringify(message);
    let head =
      `POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nAuthorization: Bearer ${token}\r\n` +
      `Accept: application/json, text/event-stream\r\nContent-Type: application/json\r\n` +
      `Content-Length: ${Buffer.byteLength(body)}\r\n`;
    if (sessionId) head += `Mcp-Session-Id: ${sessionId}\r\nMCP-Protocol-Version: ${PROTOCOL_VERSION}\r\n`;
    return await connection.request([head + "\r\n" + body], CALL_DEADLINE_MS);
  } finally {
    connection.close();
  }
}

async function openSession(port, token) {
  const init = await post(port, token, null, {
    jsonrpc: "2.0", id: 0, method: "initialize",
    params: { protocolVersion: PROTOCOL_VERSION, capabilities: {}, clientInfo: { name: "qn-fair", version: "1" } },
  });
  if (init.status !== 200) throw new Error(`initialize answered ${init.status}`);
  const sessionId = init.headers["mcp-session-id"];
  const note = await post(port, token, sessionId, { jsonrpc: "2.0", method: "notifications/initialized" });
  if (note.status !== 202) throw new Error(`notifications/initialized answered ${note.status}`);
  return sessionId;
}

// "served", "busy" (the lane refused it), or what else came back.
async function call(port, user, sessionId, id) {
  try {
    const answer = await post(port, user.token, sessionId, {
      jsonrpc: "2.0", id, method: "tools/call", params: { name: "get_current_user", arguments: {} },
    });
    if (answer.status !== 200) return `status ${answer.status}`;
    const message = sseMessages(answer.body).find((m) => m.id === id);
    if (!message) return "no answer";
    if (message.error) return /busy/.test(message.error.message) ? "busy" : `error ${message.error.message}`;
    const text = message.result?.content?.[0]?.text ?? "";
    if (message.result?.isError) return /busy/.test(text) ? "busy" : `tool error ${text.slice(0, 80)}`;
    return text.includes(user.login) ? "served" : `wrong answer ${text.slice(0, 80)}`;
  } catch (error) {
    return `failed: ${error.message}`;
  }
}

const tally = (outcomes) => {
  const counts = {};
  for (const outcome of outcomes) counts[outcome] = (counts[outcome] ?? 0) + 1;
  return Object.entries(counts).map(([k, v]) => `${v} ${k}`).join(", ");
};
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor(sorted.length / 2)] : NaN;
};

async function runOne(bin) {
  const tracker = await startTracker();
  const server = await startServer(bin, tracker);
  const bound = setTimeout(() => {
    console.error("the run took too long");
    process.exit(2);
  }, RUN_BOUND_MS);
  try {
    const [hog, other] = USERS;
    const sessions = [];
    for (let i = 0; i < Math.ceil(HOG_CALLS / PER_SESSION); i++) sessions.push(await openSession(server.port, hog.token));
    const otherSession = await openSession(server.port, other.token);

    const started = performance.now();
    const hogCalls = [];
    let refused = 0;
    for (let i = 0; i < HOG_CALLS; i++) {
      const outcome = call(server.port, hog, sessions[Math.floor(i / PER_SESSION)], i + 1);
      outcome.then((o) => (refused += o === "busy" ? 1 : 0));
      hogCalls.push(outcome);
    }
    // The lane is full once the tracker holds its 512 places' requests and the calls
    // beyond the queue of 1,024 were refused.
    const full = () => tracker.open >= Math.min(HOG_CALLS, 512) && refused >= HOG_CALLS - 1536;
    while (!full() && performance.now() - started < 20000) await pause(10);
    const inFlightAtProbe = tracker.open;

    const probes = [];
    for (let i = 0; i < PROBES; i++) {
      const t0 = performance.now();
      const outcome = await call(server.port, other, otherSession, 1000 + i);
      probes.push({ outcome, ms: performance.now() - t0 });
      await pause(100);
    }
    const hogOutcomes = await Promise.all(hogCalls);
    const hogSeconds = (performance.now() - started) / 1000;
    const served = probes.filter((p) => p.outcome === "served");
    return {
      bin,
      inFlightAtProbe,
      probes: tally(probes.map((p) => p.outcome)),
      first: `${probes[0].outcome}, ${probes[0].ms.toFixed(1)} ms`,
      servedMedian: median(served.map((p) => p.ms)),
      servedMax: served.length ? Math.max(...served.map((p) => p.ms)) : NaN,
      allMedian: median(probes.map((p) => p.ms)),
      hog: tally(hogOutcomes),
      hogSeconds,
      trackerRequests: tracker.requests,
    };
  } finally {
    clearTimeout(bound);
    await server.stop();
    tracker.close();
  }
}

const rows = [];
for (const bin of bins) rows.push(await runOne(bin));
const fmt = (ms) => (Number.isFinite(ms) ? ms.toFixed(1) : "–");
console.log(`one user: ${HOG_CALLS} calls at once (tracker 3-6 s each); another user: ${PROBES} calls one after another (tracker 50 ms)`);
console.log("| binary | tracker requests held when the other user calls | other user's first call | other user's calls | latency median (all) ms | served: median / max ms | first user's calls | first user's calls done after s | tracker requests |");
console.log("|---|---|---|---|---|---|---|---|---|");
for (const r of rows)
  console.log(`| ${r.bin} | ${r.inFlightAtProbe} | ${r.first} | ${r.probes} | ${fmt(r.allMedian)} | ${fmt(r.servedMedian)} / ${fmt(r.servedMax)} | ${r.hog} | ${r.hogSeconds.toFixed(1)} | ${r.trackerRequests} |`);
