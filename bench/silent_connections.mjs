// Silent connections: one anonymous client opens QN_SILENT (15,100) TCP connections to
// the server and sends nothing on them, reopening each as soon as it is closed; the
// server's descriptor limit is QN_SERVER_FILES (20,000: a connection cap of 15,000). For
// each binary in QN_MCP_BIN (comma-separated, run one after the other), on a fresh
// server (`--transport http`, a fresh store with one signed-in user), for
// QN_RUN_SECONDS (120) from when the silent connections start opening:
//   - a probe every QN_PROBE_MS (2,000) ms: GET /healthz on a new connection, counted as
//     answered 200 within 1 s, answered later (within 5 s), reset/closed, or no answer;
//   - a signed-in client calling every second on a kept-alive connection (an MCP ping
//     in a session opened before the silent connections; the connection itself opened
//     after them): calls served, lost (failed, or no answer within 5 s), the connections
//     it used;
//   - the silent side: how often the server closed one of its connections, how many
//     were open (connected) at the samples;
//   - the server: its open descriptors (sampled every 5 s) and its resident memory
//     before the silent connections and at the end.
// With QN_MODE set, the connections are not silent: each sends a request head, then
// its body at QN_RATE (600) bytes a second in pieces every 500 ms, reads the answer
// and sends the next head at once on the same connection:
//   - token: an anonymous `POST /token` of 2,000 bytes (a form the server refuses, 400);
//   - mcp: the signed-in user's `POST /mcp` of 8,000 bytes (a ping with padding), in
//     the session the kept-alive client uses.
// Target: at least 95 % of the probes answered 200 within 1 s, no call lost.
// The silent connections run on a worker thread of their own, so that their churn does
// not delay the probes and the calls. Every connection goes to 127.0.0.1, every loop is
// bounded in count and time, only the servers this script started are stopped (by
// their pid). This process needs about QN_SILENT + 200 descriptors: it runs itself
// again under `ulimit -n` when its limit is lower.
//
//   QN_MCP_BIN=/work/base-edge/build/quorlan-mcp,build/quorlan-mcp node bench/silent_connections.mjs
import { spawnSync } from "node:child_process";
import { readFile, readdir } from "node:fs/promises";
import http from "node:http";
import net from "node:net";
import { fileURLToPath } from "node:url";
import { Worker, isMainThread, parentPort, workerData } from "node:worker_threads";

const setting = (name, fallback) => Number(process.env[name] ?? fallback);
const SILENT = Math.min(setting("QN_SILENT", 15_100), 30_000);
const SERVER_FILES = setting("QN_SERVER_FILES", 20_000);
const RUN_SECONDS = Math.min(setting("QN_RUN_SECONDS", 120), 600);
const PROBE_MS = Math.max(200, setting("QN_PROBE_MS", 2000));
const CALL_MS = 1000;
const MODE = process.env.QN_MODE ?? "silent";
const RATE = Math.max(60, setting("QN_RATE", 600));
const TICK_MS = 500;
const ANSWER_MS = 5000;
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

if (!isMainThread) {
  // The silent side: SILENT connections that send nothing, each reopened when closed.
  // With a request (`head`, `body`), each connection sends its head, then `piece` bytes
  // of the body every TICK_MS, and the next head once an answer came.
  const { port, count, seconds, head, body, piece } = workerData;
  const until = performance.now() + seconds * 1000;
  let open = 0;
  let closedByServer = 0;
  let failed = 0;
  let answered = 0;
  let running = true;
  const sockets = new Set();
  const sending = new Map();  // socket -> body bytes sent, or -1 while it waits for its answer
  const start = (socket) => {
    socket.write(head);
    sending.set(socket, 0);
  };
  const trickle = head
    ? setInterval(() => {
        for (const [socket, sent] of sending) {
          if (sent < 0) continue;
          const end = Math.min(body.length, sent + piece);
          socket.write(body.subarray(sent, end));
          sending.set(socket, end >= body.length ? -1 : end);
        }
      }, TICK_MS)
    : null;
  const connect = () => {
    if (!running || performance.now() >= until) return;
    const socket = net.connect({ host: "127.0.0.1", port });
    sockets.add(socket);
    let connected = false;
    socket.on("connect", () => {
      connected = true;
      open++;
      if (head) start(socket);
    });
    socket.on("data", () => {
      if (sending.get(socket) !== -1) return;
      answered++;
      start(socket);
    });
    socket.on("error", () => {});
    socket.on("close", () => {
      sockets.delete(socket);
      sending.delete(socket);
      if (connected) {
        open--;
        closedByServer += running ? 1 : 0;
      } else {
        failed++;
      }
      if (running) setImmediate(connect);
    });
  };
  for (let i = 0; i < count; i++) connect();
  const report = setInterval(() => parentPort.postMessage({ open, closedByServer, failed, answered }), 500);
  parentPort.on("message", () => {
    running = false;
    clearInterval(report);
    if (trickle) clearInterval(trickle);
    for (const socket of sockets) socket.destroy();
    parentPort.postMessage({ open, closedByServer, failed, answered, done: true });
  });
} else {
  await main();
}

// The soft limit on open files of this process, from /proc.
async function openFilesLimit() {
  const text = await readFile("/proc/self/limits", "utf8");
  return Number(/Max open files\s+(\d+)/.exec(text)?.[1] ?? 0);
}

async function main() {
  const needed = SILENT + 200;
  if ((await openFilesLimit()) < needed && !process.env.QN_SILENT_RELAUNCHED) {
    const run = spawnSync("bash", ["-c", `ulimit -n ${Math.max(needed, SERVER_FILES)} && exec "$0" "$@"`, process.execPath, fileURLToPath(import.meta.url)], {
      stdio: "inherit",
      env: { ...process.env, QN_SILENT_RELAUNCHED: "1" },
    });
    process.exit(run.status ?? 1);
  }
  if ((await openFilesLimit()) < needed) throw new Error(`this process may open too few files for ${SILENT} connections`);

  const { startBenchServer } = await import("./bench_server.mjs");
  const { INITIALIZE, INITIALIZED, mcpHeaders, outcome, post } = await import("./mcp_calls.mjs");
  const bins = (process.env.QN_MCP_BIN ?? "").split(",").filter(Boolean);
  if (!bins.length) throw new Error("QN_MCP_BIN must name the server binary (or several, comma-separated)");
  const USER = { id: 1, token: "silent-bench", login: "caller" };

  const rssKiB = async (pid) => Number(/VmRSS:\s+(\d+)/.exec(await readFile(`/proc/${pid}/status`, "utf8").catch(() => ""))?.[1] ?? NaN);
  const descriptors = async (pid) => (await readdir(`/proc/${pid}/fd`).catch(() => [])).length;
  const percentile = (values, p) => {
    if (!values.length) return NaN;
    const sorted = [...values].sort((a, b) => a - b);
    return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
  };
  const ms = (value) => (Number.isFinite(value) ? `${value.toFixed(0)} ms` : "–");

  // GET /healthz on a new connection: "200 within 1 s", "200 later", "reset", "closed", "no answer".
  const probe = (port) =>
    new Promise((resolve) => {
      const started = performance.now();
      const socket = net.connect({ host: "127.0.0.1", port });
      let text = "";
      let settled = false;
      const done = (result) => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        socket.destroy();
        resolve({ ...result, ms: performance.now() - started });
      };
      const timer = setTimeout(() => done({ outcome: "no answer" }), ANSWER_MS);
      socket.on("connect", () => socket.write("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
      socket.on("data", (data) => {
        text += data.toString("latin1");
        const status = /^HTTP\/1\.[01] (\d{3})/.exec(text)?.[1];
        if (status === "200") done({ outcome: performance.now() - started <= 1000 ? "200 within 1 s" : "200 later" });
        else if (status) done({ outcome: `HTTP ${status}` });
      });
      socket.on("error", (error) => done({ outcome: error.code === "ECONNRESET" ? "reset" : `failed (${error.code})` }));
      socket.on("close", () => done({ outcome: "closed" }));
    });

  // One ping on the caller's kept-alive agent; resolves with its outcome and time.
  const call = (port, agent, session, id, sockets) =>
    new Promise((resolve) => {
      const started = performance.now();
      const body = Buffer.from(JSON.stringify({ jsonrpc: "2.0", id, method: "ping" }));
      const request = http.request(
        {
          host: "127.0.0.1",
          port,
          path: "/mcp",
          method: "POST",
          agent,
          headers: { ...mcpHeaders(USER, session), "Content-Length": body.length },
          timeout: ANSWER_MS,
        },
        (response) => {
          let text = "";
          response.setEncoding("utf8");
          response.on("data", (piece) => (text += piece));
          response.on("end", () => resolve({ outcome: outcome({ status: response.statusCode, text }), ms: performance.now() - started }));
          response.on("error", () => resolve({ outcome: "cut short", ms: performance.now() - started }));
        },
      );
      request.on("socket", (socket) => sockets.add(socket));
      request.on("error", (error) => resolve({ outcome: `failed: ${error.code ?? error.message}`, ms: performance.now() - started }));
      request.on("timeout", () => request.destroy(Object.assign(new Error("no answer"), { code: "no answer" })));
      request.end(body);
    });

  // The request each connection repeats in QN_MODE (none when silent).
  const request = (port, session) => {
    const text = (method, path, headers, body) =>
      `${method} ${path} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n` +
      Object.entries({ ...headers, "Content-Length": body.length })
        .map(([name, value]) => `${name}: ${value}\r\n`)
        .join("") +
      "\r\n";
    if (MODE === "token") {
      const body = Buffer.from(`grant_type=refresh_token&refresh_token=${"r".repeat(2000 - 39)}`);
      return { head: text("POST", "/token", { "Content-Type": "application/x-www-form-urlencoded" }, body), body };
    }
    if (MODE === "mcp") {
      const ping = (pad) => JSON.stringify({ jsonrpc: "2.0", id: 9, method: "ping", params: { _meta: { pad } } });
      const body = Buffer.from(ping("p".repeat(8000 - ping("").length)));
      return { head: text("POST", "/mcp", mcpHeaders(USER, session), body), body };
    }
    return {};
  };

  const tally = (items) => {
    const counted = new Map();
    for (const item of items) counted.set(item, (counted.get(item) ?? 0) + 1);
    return [...counted].map(([item, n]) => `${n} × ${item}`).join("; ");
  };

  const rows = [];
  for (const bin of bins) {
    const s = await startBenchServer(bin, "qn-silent-", { users: [USER], descriptors: SERVER_FILES });
    let worker;
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    try {
      const pid = s.server.pid;
      const init = await post(s.port, mcpHeaders(USER), Buffer.from(INITIALIZE), { timeout: ANSWER_MS });
      const session = init.headers?.["mcp-session-id"];
      if (!session) throw new Error(`initialize failed: ${init.status} ${init.text}`);
      await post(s.port, mcpHeaders(USER, session), Buffer.from(INITIALIZED), { timeout: ANSWER_MS });
      await pause(500);
      const rssBefore = await rssKiB(pid);

      const started = performance.now();
      const until = started + RUN_SECONDS * 1000;
      let silent = { open: 0, closedByServer: 0, failed: 0, answered: 0 };
      const openSamples = [];
      worker = new Worker(fileURLToPath(import.meta.url), {
        workerData: { port: s.port, count: SILENT, seconds: RUN_SECONDS, ...request(s.port, session), piece: Math.round((RATE * TICK_MS) / 1000) },
      });
      const finished = new Promise((resolve) =>
        worker.on("message", (message) => {
          silent = message;
          if (message.done) resolve();
        }),
      );
      // Until the silent connections are open (at most 30 s), then the probes and the calls.
      while (silent.open < SILENT * 0.99 && performance.now() < Math.min(until, started + 30_000)) await pause(100);
      const inPlace = performance.now() - started;

      const probes = [];
      const calls = [];
      const callerSockets = new Set();
      const fdSamples = [];
      const probing = (async () => {
        while (performance.now() + ANSWER_MS < until) {
          const at = performance.now();
          probes.push(probe(s.port));
          await pause(Math.max(0, at + PROBE_MS - performance.now()));
        }
      })();
      const calling = (async () => {
        for (let id = 1; performance.now() + ANSWER_MS < until; id++) {
          const at = performance.now();
          calls.push(call(s.port, agent, session, id, callerSockets));
          await pause(Math.max(0, at + CALL_MS - performance.now()));
        }
      })();
      const sampling = (async () => {
        while (performance.now() < until) {
          fdSamples.push(await descriptors(pid));
          openSamples.push(silent.open);
          await pause(5000);
        }
      })();
      await Promise.all([probing, calling, sampling]);
      const probed = await Promise.all(probes);
      const called = await Promise.all(calls);
      const rssEnd = await rssKiB(pid);
      worker.postMessage("stop");
      await finished;

      const within = probed.filter((p) => p.outcome === "200 within 1 s").length;
      const answered = probed.filter((p) => p.outcome.startsWith("200")).map((p) => p.ms);
      const served = called.filter((c) => c.outcome === "served");
      rows.push([
        bin,
        `${(inPlace / 1000).toFixed(1)} s; open ${percentile(openSamples, 50)} (min ${Math.min(...openSamples)}); closed by the server ${silent.closedByServer.toLocaleString("en")}, connects failed ${silent.failed.toLocaleString("en")}; answers ${silent.answered.toLocaleString("en")}`,
        `${Math.min(...fdSamples)} / ${percentile(fdSamples, 50)} / ${Math.max(...fdSamples)}`,
        `${(rssBefore / 1024).toFixed(1)} → ${(rssEnd / 1024).toFixed(1)} MiB`,
        `${within} of ${probed.length} (${((100 * within) / probed.length).toFixed(1)} %)`,
        `${ms(percentile(answered, 50))} / ${ms(answered.length ? Math.max(...answered) : NaN)}`,
        tally(probed.map((p) => p.outcome)),
        `${served.length} of ${called.length}; lost ${called.length - served.length}`,
        `${ms(percentile(served.map((c) => c.ms), 50))} / ${ms(served.length ? Math.max(...served.map((c) => c.ms)) : NaN)}`,
        `${callerSockets.size}`,
        tally(called.map((c) => c.outcome)),
      ]);
      console.error(`done: ${bin}`);
    } finally {
      if (worker) await worker.terminate();
      agent.destroy();
      await s.stop();
    }
    await pause(2000);
  }

  console.log(
    `\n${SILENT.toLocaleString("en")} ${MODE === "silent" ? "silent connections" : `connections sending ${MODE} bodies at ${RATE} B/s`}, reopened as closed; server descriptor limit ${SERVER_FILES.toLocaleString("en")}; ` +
      `${RUN_SECONDS} s; a probe every ${PROBE_MS} ms, a call every ${CALL_MS} ms\n`,
  );
  const columns = [
    "binary",
    "silent side: in place after; open (median of samples); closed by the server",
    "server descriptors min / median / max",
    "server RSS before → end",
    "probes: 200 within 1 s",
    "probe 200 p50 / max",
    "probe outcomes",
    "calls served",
    "call p50 / max",
    "caller connections",
    "call outcomes",
  ];
  for (const [i, name] of columns.entries()) {
    console.log(`| ${name} | ${rows.map((row) => row[i]).join(" | ")} |`);
    if (i === 0) console.log(`|---|${rows.map(() => "---|").join("")}`);
  }
}
