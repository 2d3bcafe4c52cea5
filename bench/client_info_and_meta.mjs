// Benchmark of what a large initialize or a large _meta costs the HTTP service, the
// before and after binaries side by side in one run (each its own server on loopback).
//
// 1. One user opens 20 sessions whose initialize carries a 30 MB clientInfo; the
//    server's resident memory is read with nothing in flight, and then the server CPU
//    of requests whose MCP-Protocol-Version names no known version (each refused 400),
//    against the same requests with a known version.
// 2. tools/call get_issue with 30 MB in its _meta, against the same bytes in an extra
//    argument: server CPU per call (the tracker answers 404 at once), calls alternating
//    between the binaries.
//
//   node bench/client_info_and_meta.mjs BEFORE_BIN AFTER_BIN
// Needs the sqlite3 command.
import { once } from "node:events";
import { readFile } from "node:fs/promises";
import http from "node:http";

import { startBenchServer } from "./bench_server.mjs";
import { INITIALIZED, mcpHeaders, openSession, post } from "./mcp_calls.mjs";

const [beforeBin, afterBin] = process.argv.slice(2);
if (!beforeBin || !afterBin) throw new Error("usage: client_info_and_meta.mjs BEFORE_BIN AFTER_BIN");

const SESSIONS = 20;
const PAD = 30 * 1000 * 1000;
const VERSION_REQUESTS = 40;
const CALLS = 5;
const TICK_MS = 10;  // /proc/<pid>/stat counts CPU in ticks of 10 ms here

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const rssMiB = async (pid) => Number(/VmRSS:\s+(\d+)/.exec(await readFile(`/proc/${pid}/status`, "utf8"))[1]) / 1024;
const cpuMs = async (pid) => {
  const fields = (await readFile(`/proc/${pid}/stat`, "utf8")).split(") ")[1].split(" ");
  return (Number(fields[11]) + Number(fields[12])) * TICK_MS;
};
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A tracker that answers every request 404 at once, after reading its body.
async function startTracker() {
  const server = http.createServer((request, response) => {
    request.resume();
    request.on("end", () => {
      response.writeHead(404, { "Content-Type": "application/json" });
      response.end('{"error":"Not Found"}');
    });
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return { server, url: `http://127.0.0.1:${server.address().port}` };
}

const pad = "p".repeat(PAD);
const user = { token: "bench-token" };

function initializeBody() {
  return Buffer.from(
    JSON.stringify({
      jsonrpc: "2.0",
      id: 0,
      method: "initialize",
      params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "bench", version: "1", pad } },
    }),
  );
}

async function openLargeSession(port) {
  const init = await post(port, mcpHeaders(user), initializeBody());
  const session = init.headers?.["mcp-session-id"];
  if (!session) throw new Error(`initialize failed: ${init.status} ${init.text.slice(0, 200)}`);
  await post(port, mcpHeaders(user, session), Buffer.from(INITIALIZED));
  return session;
}

const ping = (id) => Buffer.from(JSON.stringify({ jsonrpc: "2.0", id, method: "ping" }));

// Server CPU per request of `count` pings on the session with this protocol version header.
async function cpuPerVersionedRequest(target, session, version, count) {
  const headers = { ...mcpHeaders(user, session), "MCP-Protocol-Version": version };
  const statuses = new Set();
  const start = await cpuMs(target.server.pid);
  for (let i = 0; i < count; i++) statuses.add((await post(target.port, headers, ping(i + 1))).status);
  return { ms: ((await cpuMs(target.server.pid)) - start) / count, statuses: [...statuses].join(",") };
}

function callBody(where) {
  const params =
    where === "meta"
      ? { name: "get_issue", arguments: { issue_id: "X-1" }, _meta: { pad } }
      : { name: "get_issue", arguments: { issue_id: "X-1", pad } };
  return Buffer.from(JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/call", params }));
}

async function callCpu(target, session, body) {
  const start = await cpuMs(target.server.pid);
  const reply = await post(target.port, mcpHeaders(user, session), body);
  // Let the answer's memory go before the next reading.
  await sleep(200);
  const data = /^data: (.*)$/m.exec(reply.text);
  const answer = data ? JSON.parse(data[1]) : null;
  const ended = reply.status !== 200 ? `HTTP ${reply.status}` : answer?.error ? `error ${answer.error.code}` : answer?.result?.isError ? "tool error" : "served";
  return { ms: (await cpuMs(target.server.pid)) - start, ended };
}

const tracker = await startTracker();
const targets = [];
try {
  for (const [name, bin] of [["before", beforeBin], ["after", afterBin]]) {
    // A random port may be taken by another process's connection: a few tries.
    let started;
    for (let attempt = 1; !started; attempt++) {
      try {
        started = await startBenchServer(bin, `qn-bench-meta-${name}-`, { trackerUrl: tracker.url });
      } catch (error) {
        if (attempt === 3) throw error;
      }
    }
    targets.push({ name, ...started });
  }

  console.log(`## ${SESSIONS} sessions of one user, each initialized with a ${PAD / 1e6} MB clientInfo`);
  for (const target of targets) {
    const rest = await rssMiB(target.server.pid);
    const sessions = [];
    for (let i = 0; i < SESSIONS; i++) sessions.push(await openLargeSession(target.port));
    await sleep(2000);
    const held = await rssMiB(target.server.pid);
    const unknown = await cpuPerVersionedRequest(target, sessions[0], "1999-01-01", VERSION_REQUESTS);
    const known = await cpuPerVersionedRequest(target, sessions[0], "2025-06-18", VERSION_REQUESTS);
    console.log(
      `${target.name}: resident ${rest.toFixed(0)} MiB at rest, ${held.toFixed(0)} MiB held with the sessions open and nothing in flight; ` +
        `server CPU per request: ${unknown.ms.toFixed(2)} ms with an unknown protocol version (HTTP ${unknown.statuses}), ` +
        `${known.ms.toFixed(2)} ms with a known one (HTTP ${known.statuses})`,
    );
  }

  console.log(`## tools/call get_issue with ${PAD / 1e6} MB in _meta or in an argument, ${CALLS} calls each, alternating`);
  const sessions = new Map();
  for (const target of targets) sessions.set(target.name, await openSession(target.port, user));
  const bodies = { meta: callBody("meta"), argument: callBody("argument") };
  const results = new Map();
  for (let i = 0; i < CALLS; i++) {
    for (const where of ["meta", "argument"]) {
      for (const target of targets) {
        const key = `${target.name} ${where}`;
        const result = await callCpu(target, sessions.get(target.name), bodies[where]);
        if (!results.has(key)) results.set(key, []);
        results.get(key).push(result);
      }
    }
  }
  for (const [key, list] of results)
    console.log(
      `${key}: server CPU per call median ${median(list.map((r) => r.ms))} ms ` +
        `(${list.map((r) => r.ms).join(", ")}), ended: ${[...new Set(list.map((r) => r.ended))].join(", ")}`,
    );
} finally {
  await Promise.allSettled(targets.map((target) => target.stop()));
  tracker.server.close();
}
