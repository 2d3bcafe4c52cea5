// Calls the client gives up on, against a silent tracker (127.0.0.1, accepts and
// reads requests, never answers; counts requests and open connections).
//
// 1. stdio: N `get_current_user` calls, then notifications/cancelled for each; the
//    tracker connections still open 0.5 s later (and the requests made by then).
// 2. HTTP: N calls in one session, each POST on its own connection; once the
//    tracker has them all, the client closes those connections. Then a ping for each
//    of the first (up to) 50 of those ids, counting those answered within 2 s; the
//    tracker requests made after --watch seconds (the client's time-out is 10 s and a
//    GET is tried three times, so 35 s shows every retry), and its connections still
//    open.
//
//   QN_MCP_BIN=build/quorlan-mcp node bench/abandoned_calls.mjs [--calls 200] [--watch 35]
// Give several binaries separated by ":" to run them one after the other.
// Needs the sqlite3 command.
import { spawn } from "node:child_process";
import { once } from "node:events";
import http from "node:http";
import net from "node:net";
import readline from "node:readline";
import { parseArgs } from "node:util";

import { startBenchServer } from "./bench_server.mjs";

const { values: opt } = parseArgs({
  options: {
    calls: { type: "string", default: "200" },
    watch: { type: "string", default: "35" },
  },
});
const calls = Math.min(Number(opt.calls), 1000);
const watchSeconds = Math.min(Number(opt.watch), 120);
const bins = (process.env.QN_MCP_BIN ?? "").split(":").filter(Boolean);
if (bins.length === 0) throw new Error("QN_MCP_BIN must name the server binary");

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Waits for `done()` at most `ms`; its last value.
async function until(done, ms) {
  const end = Date.now() + ms;
  while (!done() && Date.now() < end) await sleep(10);
  return done();
}

// Accepts, counts request heads, never answers.
async function silentTracker() {
  const sockets = new Set();
  const tracker = { requests: 0, open: () => sockets.size };
  const server = net.createServer((socket) => {
    sockets.add(socket);
    let seen = "";
    socket.on("data", (chunk) => {
      seen += chunk.toString("latin1");
      let end;
      while ((end = seen.indexOf("\r\n\r\n")) >= 0) {
        tracker.requests++;
        seen = seen.slice(end + 4);
      }
    });
    socket.on("error", () => {});
    socket.on("close", () => sockets.delete(socket));
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  tracker.baseUrl = `http://127.0.0.1:${server.address().port}`;
  tracker.close = async () => {
    for (const socket of sockets) socket.destroy();
    server.close();
  };
  return tracker;
}

async function stopChild(child) {
  if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
  const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
  if (child.exitCode === null && child.signalCode === null) await once(child, "close");
  clearTimeout(timer);
}

const callLine = (id) =>
  JSON.stringify({ jsonrpc: "2.0", id, method: "tools/call", params: { name: "get_current_user", arguments: {} } });

async function stdioRun(bin) {
  const tracker = await silentTracker();
  const child = spawn(bin, ["--transport", "stdio"], {
    env: { PATH: process.env.PATH, QUORLAN_BASE_URL: `${tracker.baseUrl}/`, QUORLAN_TOKEN: "bench", QN_MCP_LOG: "error" },
    stdio: ["pipe", "pipe", "inherit"],
  });
  try {
    const lines = readline.createInterface({ input: child.stdout });
    const answers = [];
    lines.on("line", (line) => answers.push(JSON.parse(line)));
    const send = (message) => child.stdin.write((typeof message === "string" ? message : JSON.stringify(message)) + "\n");
    send({ jsonrpc: "2.0", id: 0, method: "initialize", params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "bench", version: "1" } } });
    if (!(await until(() => answers.length > 0, 10000))) throw new Error("no initialize answer");
    send({ jsonrpc: "2.0", method: "notifications/initialized" });
    for (let id = 1; id <= calls; id++) send(callLine(id));
    if (!(await until(() => tracker.requests >= calls, 10000))) throw new Error(`tracker saw ${tracker.requests} requests`);
    for (let id = 1; id <= calls; id++)
      send({ jsonrpc: "2.0", method: "notifications/cancelled", params: { requestId: id, reason: "bench" } });
    await sleep(500);
    return { open: tracker.open(), requests: tracker.requests, answered: answers.length - 1 };
  } finally {
    child.stdin.end();
    await stopChild(child);
    await tracker.close();
  }
}

// The binary over HTTP on a fresh store with one signed-in user, in front of `tracker`.
const startHttpServer = (bin, tracker) =>
  startBenchServer(bin, "qn-abandon-", {
    trackerUrl: tracker.baseUrl,
    users: [{ id: 1, token: "bench-abandon-token", login: "bench" }],
  });

// One POST to /mcp on a connection of its own; resolves with the response head.
function post(server, body, session) {
  const headers = {
    Authorization: `Bearer ${server.token}`,
    Accept: "application/json, text/event-stream",
    "Content-Type": "application/json",
  };
  if (session) headers["Mcp-Session-Id"] = session;
  const request = http.request({ host: "127.0.0.1", port: server.port, path: "/mcp", method: "POST", headers, agent: false });
  const answered = new Promise((resolve, reject) => {
    request.on("response", resolve);
    request.on("error", reject);
  });
  request.end(body);
  return { request, answered };
}

// True when a POST of `body` gets an answer with a result within `ms`.
function answered(server, body, session, ms) {
  return new Promise((resolve) => {
    const { request, answered: head } = post(server, body, session);
    const done = (ok) => {
      clearTimeout(timer);
      request.destroy();
      resolve(ok);
    };
    const timer = setTimeout(() => done(false), ms);
    head.then((response) => {
      let text = "";
      response.setEncoding("utf8");
      response.on("data", (chunk) => {
        text += chunk;
        if (text.includes('"result"')) done(true);
      });
      response.on("end", () => done(text.includes('"result"')));
      response.on("error", () => done(false));
    }, () => done(false));
  });
}

async function httpRun(bin) {
  const tracker = await silentTracker();
  const server = await startHttpServer(bin, tracker);
  try {
    const opened = post(server, JSON.stringify({ jsonrpc: "2.0", id: 0, method: "initialize", params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "bench", version: "1" } } }));
    const head = await opened.answered;
    const session = head.headers["mcp-session-id"];
    head.resume();
    await once(head, "end");
    const ready = post(server, JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" }), session);
    (await ready.answered).resume();

    const inFlight = [];
    for (let id = 1; id <= calls; id++) {
      const call = post(server, callLine(id), session);
      call.answered.then((response) => response.resume(), () => {});
      inFlight.push(call);
    }
    if (!(await until(() => tracker.requests >= calls, 10000))) throw new Error(`tracker saw ${tracker.requests} requests`);
    for (const call of inFlight) call.request.destroy();
    await sleep(500);
    const openAfterHalf = tracker.open();
    const reused = Array.from({ length: Math.min(calls, 50) }, (_, i) => i + 1);
    const started = Date.now();
    const pings = await Promise.all(
      reused.map((id) => answered(server, JSON.stringify({ jsonrpc: "2.0", id, method: "ping" }), session, 2000)),
    );
    await sleep(Math.max(0, watchSeconds * 1000 - 500 - (Date.now() - started)));
    return {
      openAfterHalf,
      requests: tracker.requests,
      open: tracker.open(),
      reused: reused.length,
      pingsAnswered: pings.filter(Boolean).length,
    };
  } finally {
    await server.stop();
    await tracker.close();
  }
}

for (const bin of bins) {
  const stdio = await stdioRun(bin);
  console.log(`${bin}`);
  console.log(`  stdio, ${calls} calls cancelled: tracker connections open 0.5 s later ${stdio.open}, requests made ${stdio.requests}, answers sent ${stdio.answered}`);
  const web = await httpRun(bin);
  console.log(`  HTTP, ${calls} calls whose client closed: tracker connections open 0.5 s later ${web.openAfterHalf}; pings reusing ${web.reused} of their ids answered ${web.pingsAnswered}; after ${watchSeconds} s: requests made ${web.requests}, open ${web.open}`);
}
