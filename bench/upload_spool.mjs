// Uploads whose bodies wait on disk: the server's anonymous memory (RssAnon, sampled
// every 50 ms: file pages of the spool and of mapped bodies are not in it) while
//   1. 16 users each send one upload at the size limit (26,214,400 bytes as base64) at once;
//   2. one user sends an honest 35 MB upload (the size limit as base64) at 1 MB/s while
//      another user keeps 8 downloads of 25 MiB waiting on a slow tracker (it holds each
//      file back 9 s, within the client's 10 s per attempt);
//   3. 16 users loop 25 MiB uploads for 45 s (calls served and refused).
// Against a small tracker in this process. Each binary runs the phases in turn.
//
//   node bench/upload_spool.mjs label=/path/to/quorlan-mcp [label=/path ...] [phases=1,2,3]
import crypto from "node:crypto";
import { once } from "node:events";
import { readFile } from "node:fs/promises";
import http from "node:http";

import { startBenchServer } from "./bench_server.mjs";

const binaries = process.argv.slice(2).filter((a) => a.includes("=/")).map((a) => a.split("="));
const phaseArg = process.argv.slice(2).find((a) => a.startsWith("phases="));
const phases = new Set((phaseArg ? phaseArg.slice(7) : "1,2,3").split(",").map(Number));
if (binaries.length === 0) throw new Error("name at least one label=/path/to/binary");

const LIMIT = 26_214_400;
const DOWNLOAD = 25 * 1024 * 1024;
const USERS = 16;
const SLOW_RATE = 1_000_000;  // bytes a second
const TRACKER_HOLD_MS = 9_000;
const LOOP_MS = 45_000;
const CALL_DEADLINE_MS = 150_000;

const alive = (child) => child.exitCode === null && child.signalCode === null;
const rssAnonMiB = async (pid) => {
  const text = await readFile(`/proc/${pid}/status`, "utf8");
  return Number(/RssAnon:\s+(\d+)/.exec(text)[1]) / 1024;
};

// Samples RssAnon until stopped; the peak.
function sampler(pid) {
  let peak = 0;
  let running = true;
  const done = (async () => {
    while (running) {
      try {
        peak = Math.max(peak, await rssAnonMiB(pid));
      } catch {
        return;
      }
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  })();
  return async () => {
    running = false;
    await done;
    return peak;
  };
}

// Takes uploads (reads and drops them); lists one attachment of 25 MiB and serves its
// bytes after TRACKER_HOLD_MS.
async function startTracker() {
  const file = Buffer.alloc(DOWNLOAD, "z");
  const listed = [{ id: "8-1", name: "big.bin", url: "/api/files/8-1", size: DOWNLOAD, mimeType: "application/octet-stream" }];
  const server = http.createServer((request, response) => {
    request.on("data", () => {});
    request.on("end", () => {
      if (request.url.startsWith("/api/files/")) {
        const timer = setTimeout(() => {
          response.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": file.length });
          response.end(file);
        }, TRACKER_HOLD_MS);
        response.on("close", () => clearTimeout(timer));
        return;
      }
      const body = JSON.stringify(listed);
      response.writeHead(200, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) });
      response.end(body);
    });
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return { server, baseUrl: `http://127.0.0.1:${server.address().port}` };
}

const headersFor = (token) => ({
  Authorization: `Bearer ${token}`,
  "Content-Type": "application/json",
  Accept: "application/json, text/event-stream",
});

async function openSession(base, token) {
  const init = await fetch(`${base}/mcp`, {
    method: "POST",
    headers: headersFor(token),
    body: JSON.stringify({
      jsonrpc: "2.0",
      id: 0,
      method: "initialize",
      params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "bench", version: "1" } },
    }),
  });
  await init.text();
  const session = init.headers.get("mcp-session-id");
  const done = await fetch(`${base}/mcp`, {
    method: "POST",
    headers: { ...headersFor(token), "Mcp-Session-Id": session },
    body: JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" }),
  });
  await done.text();
  return { token, session };
}

// How an answer ended: "ok", the error text, or the HTTP refusal.
function outcomeOf(status, text) {
  if (status !== 200) return `HTTP ${status}: ${text.slice(0, 120)}`;
  const data = /^data: (.*)$/m.exec(text);
  if (!data) return "no answer";
  const message = JSON.parse(data[1]);
  if (message.error) return `error ${message.error.code}: ${message.error.message}`;
  if (message.result?.isError) return `tool error: ${message.result.content?.[0]?.text?.slice(0, 120)}`;
  return "ok";
}

async function call(base, { token, session }, body) {
  try {
    const response = await fetch(`${base}/mcp`, {
      method: "POST",
      headers: { ...headersFor(token), "Mcp-Session-Id": session },
      body,
      signal: AbortSignal.timeout(CALL_DEADLINE_MS),
    });
    return outcomeOf(response.status, await response.text());
  } catch (error) {
    return `failed: ${error.cause?.code ?? error.name}`;
  }
}

// The body sent at `rate` bytes a second, in pieces every 100 ms.
function slowCall(base, port, { token, session }, body, rate) {
  return new Promise((resolve) => {
    const started = Date.now();
    const request = http.request({
      host: "127.0.0.1",
      port,
      path: "/mcp",
      method: "POST",
      headers: { ...headersFor(token), "Mcp-Session-Id": session, "Content-Length": body.length },
    });
    request.on("response", (response) => {
      const chunks = [];
      response.on("data", (chunk) => chunks.push(chunk));
      response.on("end", () =>
        resolve(`${outcomeOf(response.statusCode, Buffer.concat(chunks).toString())} after ${((Date.now() - started) / 1000).toFixed(1)} s`));
    });
    request.on("error", (error) => resolve(`failed: ${error.code ?? error.message}`));
    const piece = Math.floor(rate / 10);
    let sent = 0;
    const timer = setInterval(() => {
      const next = body.subarray(sent, sent + piece);
      sent += next.length;
      if (next.length) request.write(next);
      if (sent >= body.length) {
        clearInterval(timer);
        request.end();
      }
    }, 100);
  });
}

const tally = (outcomes) => {
  const counted = new Map();
  for (const outcome of outcomes) counted.set(outcome, (counted.get(outcome) ?? 0) + 1);
  return [...counted].map(([outcome, n]) => `${n} × ${outcome}`).join("; ");
};

const message = (name, args) =>
  Buffer.from(JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/call", params: { name, arguments: args } }));
const uploadOf = (bytes) =>
  message("add_issue_attachment", { issue_id: "P-1", content: crypto.randomBytes(bytes).toString("base64"), filename: "big.bin" });

const atLimit = uploadOf(LIMIT);
const loopUpload = uploadOf(25 * 1024 * 1024);
const download = message("get_issue_attachment", { issue_id: "P-1", attachment_id: "8-1" });

const users = Array.from({ length: USERS + 1 }, (_, i) => ({ id: i + 1, token: `tok-${i + 1}`, login: `user${i + 1}` }));

const tracker = await startTracker();
try {
  for (const [label, bin] of binaries) {
    console.log(`${label} (${bin})`);
    const run = async (name, body) => {
      const server = await startBenchServer(bin, "qn-upload-spool-", { trackerUrl: tracker.baseUrl, users });
      try {
        await body(server);
        if (!alive(server.server)) console.log(`  ${name}: process DIED`);
      } finally {
        await server.stop();
      }
    };
    if (phases.has(1))
      await run("phase 1", async (server) => {
        const sessions = await Promise.all(users.slice(0, USERS).map((u) => openSession(server.base, u.token)));
        const stop = sampler(server.server.pid);
        const outcomes = await Promise.all(sessions.map((s) => call(server.base, s, atLimit)));
        console.log(`  ${USERS} users' uploads at the limit at once: peak RssAnon ${(await stop()).toFixed(1)} MiB; ${tally(outcomes)}`);
      });
    if (phases.has(2))
      await run("phase 2", async (server) => {
        const downloader = await openSession(server.base, users[USERS].token);
        const uploader = await openSession(server.base, users[0].token);
        const stop = sampler(server.server.pid);
        let uploading = true;
        const outcomes = [];
        const downloads = Array.from({ length: 8 }, async () => {
          while (uploading) outcomes.push(await call(server.base, downloader, download));
        });
        await new Promise((resolve) => setTimeout(resolve, 1000));
        const uploaded = await slowCall(server.base, server.port, uploader, atLimit, SLOW_RATE);
        uploading = false;
        await Promise.all(downloads);
        console.log(`  ${atLimit.length}-byte upload at 1 MB/s beside 8 downloads held by the tracker: upload ${uploaded}; downloads ${tally(outcomes)}; peak RssAnon ${(await stop()).toFixed(1)} MiB`);
      });
    if (phases.has(3))
      await run("phase 3", async (server) => {
        const sessions = await Promise.all(users.slice(0, USERS).map((u) => openSession(server.base, u.token)));
        const stop = sampler(server.server.pid);
        const end = Date.now() + LOOP_MS;
        const outcomes = [];
        await Promise.all(
          sessions.map(async (s) => {
            while (Date.now() < end) outcomes.push(await call(server.base, s, loopUpload));
          }),
        );
        console.log(`  ${USERS} users looping 25 MiB uploads for ${LOOP_MS / 1000} s: ${tally(outcomes)}; peak RssAnon ${(await stop()).toFixed(1)} MiB`);
      });
  }
} finally {
  tracker.server.close();
  tracker.server.closeAllConnections?.();
}
