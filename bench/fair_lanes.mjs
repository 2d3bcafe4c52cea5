// Fairness between users on the outbound lane, in three scenarios run for each binary
// in QN_MCP_BIN (comma-separated, one after the other), each on a fresh server and
// fake tracker (Node, 127.0.0.1):
//   one user fills:  user A fires --hog calls of `get_current_user` at once;
//   two users fill:  users A and B fire --pair calls each at once, in turn;
//   one user, 200:   user A fires --alone calls at once.
// The tracker holds A's and B's requests (--hold: "never", until the scenario ends, or
// a number of ms). In the first two, once the fillers' calls have settled (in flight
// at the tracker or refused), user C makes --probes calls one after another, 100 ms
// apart, which the tracker answers at once. Reports the fillers' calls in flight at
// the tracker and refused, and C's outcomes and latencies.
//
//   QN_MCP_BIN=/work/before/build/quorlan-mcp,build/quorlan-mcp node bench/fair_lanes.mjs \
//     [--hog 1700] [--pair 1000] [--alone 200] [--probes 10] [--hold never]
// Needs the sqlite3 command. Each call has a deadline of 35 s, C's calls stop after a
// window of 40 s, and a scenario ends within 120 s.
import { once } from "node:events";
import http from "node:http";
import { parseArgs } from "node:util";

import { HttpConnection, sseMessages } from "./load/http_connection.mjs";
import { PROTOCOL_VERSION } from "./load/mcp_session.mjs";
import { startBenchServer } from "./bench_server.mjs";

const { values: opt } = parseArgs({
  options: {
    hog: { type: "string", default: "1700" },
    pair: { type: "string", default: "1000" },
    alone: { type: "string", default: "200" },
    probes: { type: "string", default: "10" },
    hold: { type: "string", default: "never" },
    "per-session": { type: "string", default: "100" },
  },
});
const bounded = (value, max) => Math.max(0, Math.min(Number(value), max));
const HOG_CALLS = bounded(opt.hog, 5000);
const PAIR_CALLS = bounded(opt.pair, 2500);
const ALONE_CALLS = bounded(opt.alone, 1000);
const PROBES = bounded(opt.probes, 100);
const HOLD_MS = opt.hold === "never" ? Infinity : bounded(opt.hold, 60000);
const PER_SESSION = Math.max(1, Number(opt["per-session"]));
const CALL_DEADLINE_MS = 35000;
const PROBE_WINDOW_MS = 40000;
const SCENARIO_BOUND_MS = 120000;
const bins = (process.env.QN_MCP_BIN ?? "").split(",").filter(Boolean);
if (!bins.length) throw new Error("QN_MCP_BIN must name the server binary (or several, comma-separated)");

const USERS = {
  a: { id: 1, token: "fair-a", ostrum: "ostrum-a", login: "user-a" },
  b: { id: 2, token: "fair-b", ostrum: "ostrum-b", login: "user-b" },
  c: { id: 3, token: "fair-c", ostrum: "ostrum-c", login: "user-c" },
};
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The tracker: the current user, held HOLD_MS for A and B, at once for C. Counts the
// requests it holds, by user.
async function startTracker() {
  const tracker = { open: { a: 0, b: 0, c: 0 }, requests: 0 };
  const server = http.createServer((request, response) => {
    tracker.requests++;
    const key = Object.keys(USERS).find((k) => request.headers.authorization === `Bearer ${USERS[k].ostrum}`) ?? "a";
    const user = USERS[key];
    const answer = () => {
      tracker.open[key]--;
      const body = JSON.stringify({ $type: "Me", id: `1-${user.id}`, login: user.login, fullName: user.login, email: `${user.login}@example.test`, banned: false });
      response.writeHead(200, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) });
      response.end(body);
    };
    tracker.open[key]++;
    const delay = key === "c" ? 0 : HOLD_MS;
    const timer = Number.isFinite(delay) ? setTimeout(answer, delay) : null;
    response.on("close", () => {
      if (!response.writableFinished) {
        clearTimeout(timer);
        tracker.open[key]--;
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
    if (message.result?.isError) return /busy/.test(text) ? "busy" : "tool error";
    return text.includes(user.login) ? "served" : `wrong answer ${text.slice(0, 80)}`;
  } catch (error) {
    return /no whole answer/.test(error.message) ? "no answer in 35 s" : `failed: ${error.message}`;
  }
}

const tally = (outcomes) => {
  const counts = {};
  for (const outcome of outcomes) counts[outcome] = (counts[outcome] ?? 0) + 1;
  return Object.entries(counts).map(([k, v]) => `${v} ${k}`).join(", ") || "–";
};
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor(sorted.length / 2)] : NaN;
};

// Runs one scenario: `fillers` maps user keys to their number of calls; C probes when
// `probe`.
async function runScenario(bin, fillers, probe) {
  const tracker = await startTracker();
  const server = await startBenchServer(bin, "qn-fair-", { trackerUrl: tracker.baseUrl, users: Object.values(USERS) });
  const bound = setTimeout(() => {
    console.error("the scenario took too long");
    process.exit(2);
  }, SCENARIO_BOUND_MS);
  try {
    const keys = Object.keys(fillers);
    const sessions = {};
    for (const key of keys) {
      sessions[key] = [];
      for (let i = 0; i < Math.ceil(fillers[key] / PER_SESSION); i++)
        sessions[key].push(await openSession(server.port, USERS[key].token));
    }
    const probeSession = probe ? await openSession(server.port, USERS.c.token) : null;

    // The fillers' calls, in turn; each counts its refusal as it comes.
    const refused = Object.fromEntries(keys.map((k) => [k, 0]));
    const most = Math.max(...keys.map((k) => fillers[k]));
    for (let i = 0; i < most; i++) {
      for (const key of keys) {
        if (i >= fillers[key]) continue;
        call(server.port, USERS[key], sessions[key][Math.floor(i / PER_SESSION)], i + 1).then((o) => {
          if (o === "busy") refused[key]++;
        });
      }
    }
    // Settled once what the tracker holds and what was refused stay the same for 500 ms.
    const started = performance.now();
    let last = "";
    let since = performance.now();
    while (performance.now() - started < 20000) {
      await pause(50);
      const now = JSON.stringify([tracker.open, refused]);
      if (now !== last) [last, since] = [now, performance.now()];
      else if (performance.now() - since >= 500) break;
    }
    const row = {
      inFlight: keys.map((k) => `${k.toUpperCase()} ${tracker.open[k]}`).join(", "),
      refused: keys.map((k) => `${k.toUpperCase()} ${refused[k]}`).join(", "),
    };

    if (probe) {
      const probes = [];
      const window = performance.now();
      for (let i = 0; i < PROBES && performance.now() - window < PROBE_WINDOW_MS; i++) {
        const t0 = performance.now();
        const outcome = await call(server.port, USERS.c, probeSession, 100000 + i);
        probes.push({ outcome, ms: performance.now() - t0 });
        await pause(100);
      }
      const served = probes.filter((p) => p.outcome === "served").map((p) => p.ms);
      row.first = `${probes[0].outcome}, ${probes[0].ms.toFixed(1)} ms`;
      row.probes = `${tally(probes.map((p) => p.outcome))}${probes.length < PROBES ? ` (${PROBES - probes.length} not made)` : ""}`;
      row.latency = served.length ? `${median(served).toFixed(1)} / ${Math.max(...served).toFixed(1)}` : "–";
    }
    return row;
  } finally {
    clearTimeout(bound);
    tracker.close();
    await server.stop();
  }
}

const hold = Number.isFinite(HOLD_MS) ? `held ${HOLD_MS} ms` : "never answered";
const scenarios = [
  { name: `one user fills (A: ${HOG_CALLS} calls)`, fillers: { a: HOG_CALLS }, probe: true },
  { name: `two users fill (A, B: ${PAIR_CALLS} calls each)`, fillers: { a: PAIR_CALLS, b: PAIR_CALLS }, probe: true },
  { name: `one user alone (A: ${ALONE_CALLS} calls)`, fillers: { a: ALONE_CALLS }, probe: false },
];
const rows = [];
for (const scenario of scenarios) {
  for (const bin of bins) {
    const row = await runScenario(bin, scenario.fillers, scenario.probe);
    rows.push({ scenario: scenario.name, bin, ...row });
    console.error(`done: ${scenario.name}, ${bin}`);
  }
}
console.log(`the fillers' requests ${hold} by the tracker; C's answered at once; C: ${PROBES} calls one after another, 100 ms apart`);
console.log("| scenario | binary | fillers' calls in flight at the tracker | fillers' calls refused | C's first call | C's calls | C served: median / max ms |");
console.log("|---|---|---|---|---|---|---|");
for (const r of rows)
  console.log(`| ${r.scenario} | ${r.bin} | ${r.inFlight} | ${r.refused} | ${r.first ?? "–"} | ${r.probes ?? "–"} | ${r.latency ?? "–"} |`);
