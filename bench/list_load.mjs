// The list load: the fake tracker (QN_FAKE_TRACKER, by default build/tests/fake-tracker,
// a process of its own) answers list_projects with QN_PROJECTS (35,500) projects, about
// 16.6 MiB. For every binary of QN_MCP_BIN (comma-separated, alternating QN_RUNS (1)
// times, each on a fresh server and store): QN_USERS (8) signed-in users each keep
// QN_PER_USER (3) list_projects calls going, every answer read whole as it comes, for
// QN_SECONDS (30) s, while GET /healthz is sent on a new connection every QN_PROBE_MS
// (50) ms. Printed: answers and refusals, peak RSS (VmHWM), RSS 1, 5 and 15 s after the
// load, the peak address space (VmPeak), and the probes' times (connect to the whole
// answer). Targets: /healthz p90 at most 20 ms; RSS back near rest after the load.
// Every connection goes to 127.0.0.1, every loop is bounded in count and time, only
// the processes this script started are stopped (by their pid), their temporary
// directories removed.
//
//   QN_MCP_BIN=/work/ref-dd2f840/build/quorlan-mcp,build/quorlan-mcp node bench/list_load.mjs
// Needs the sqlite3 command; root (or the server's owner) to reset the peak.
import { spawn } from "node:child_process";
import { once } from "node:events";
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

import { startBenchServer } from "./bench_server.mjs";
import { mcpHeaders, openSession, outcome, post, tally } from "./mcp_calls.mjs";

const setting = (name, fallback) => Number(process.env[name] ?? fallback);
const FIELDS = "id,shortName,name,description,archived,leader(id,login,fullName,email,banned)";

async function startTracker() {
  const dir = await mkdtemp(path.join(os.tmpdir(), "qn-list-tracker-"));
  const projects = Array.from({ length: setting("QN_PROJECTS", 35500) }, (_, i) => ({
    id: `0-${i}`,
    shortName: `P${i}`,
    name: `Project ${i}`,
    description: `A project of the list load, number ${i}. `.repeat(7),
    archived: false,
    leader: { id: `1-${i % 50}`, login: `lead${i % 50}`, fullName: `Lead ${i % 50}`, email: `lead${i % 50}@example.com`, banned: false },
  }));
  const body = JSON.stringify(projects);
  const fixtures = path.join(dir, "fixtures.json");
  await writeFile(fixtures, JSON.stringify([{ method: "GET", target: `/api/admin/projects?fields=${FIELDS}`, body }]));
  const tracker = spawn(process.env.QN_FAKE_TRACKER ?? "build/tests/fake-tracker", [fixtures], { stdio: ["pipe", "pipe", "inherit"] });
  const [url] = await once(readline.createInterface({ input: tracker.stdout }), "line");
  const closed = new Promise((resolve) => tracker.once("close", resolve));
  return {
    url,
    bytes: body.length,
    stop: async () => {
      tracker.stdin.end();
      const timer = setTimeout(() => tracker.kill("SIGKILL"), 5000);
      await closed;
      clearTimeout(timer);
      await rm(dir, { recursive: true, force: true });
    },
  };
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const status = async (pid, key) =>
  Number(new RegExp(`${key}:\\s+(\\d+)`).exec(await readFile(`/proc/${pid}/status`, "utf8"))[1]) / 1024;
const resetPeak = (pid) => writeFile(`/proc/${pid}/clear_refs`, "5");
const mib = (n) => n.toFixed(0);
let nextId = 1;
const callBody = () =>
  Buffer.from(JSON.stringify({ jsonrpc: "2.0", id: nextId++, method: "tools/call", params: { name: "list_projects", arguments: {} } }));

// GET /healthz on a new connection: ms from connect to the whole answer, or null.
function probe(port) {
  return new Promise((resolve) => {
    const start = performance.now();
    const socket = net.connect({ host: "127.0.0.1", port });
    let text = "";
    const timer = setTimeout(() => finish(null), 5000);
    const finish = (value) => {
      clearTimeout(timer);
      socket.destroy();
      resolve(value);
    };
    socket.on("connect", () => socket.write("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    socket.on("data", (data) => {
      text += data;
      if (/\r\n\r\nok$/.test(text)) finish(performance.now() - start);
    });
    socket.on("error", () => finish(null));
    socket.on("close", () => finish(/\r\n\r\nok$/.test(text) ? performance.now() - start : null));
  });
}

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];

async function run(bin, trackerUrl) {
  const users = Array.from({ length: setting("QN_USERS", 8) }, (_, i) => ({ id: i + 1, token: `list-${i}-token`, login: `list${i}` }));
  const s = await startBenchServer(bin, "qn-list-load-", { trackerUrl, users });
  try {
    const sessions = [];
    for (const user of users) sessions.push(await openSession(s.port, user));
    const rest = await status(s.server.pid, "VmRSS");
    await resetPeak(s.server.pid);
    const until = performance.now() + setting("QN_SECONDS", 30) * 1000;
    const outcomes = [];
    const loops = users.flatMap((user, u) =>
      Array.from({ length: setting("QN_PER_USER", 3) }, async () => {
        while (performance.now() < until) {
          const reply = await post(s.port, mcpHeaders(user, sessions[u]), callBody(), { timeout: 120_000 });
          try {
            outcomes.push(outcome(reply));
          } catch {
            outcomes.push("cut short");
          }
        }
      }),
    );
    const probes = [];
    const probing = (async () => {
      while (performance.now() < until) {
        probes.push(probe(s.port));
        await pause(setting("QN_PROBE_MS", 50));
      }
    })();
    await Promise.all([...loops, probing]);
    const times = await Promise.all(probes);
    const peak = await status(s.server.pid, "VmHWM");
    const addressSpace = await status(s.server.pid, "VmPeak");
    const after = [];
    for (const wait of [1000, 4000, 10000]) {
      await pause(wait);
      after.push(await status(s.server.pid, "VmRSS"));
    }
    const answered = times.filter((t) => t !== null).sort((a, b) => a - b);
    console.log(
      `RSS at rest ${mib(rest)} MiB; peak ${mib(peak)} MiB; 1 / 5 / 15 s after the load ` +
        `${after.map(mib).join(" / ")} MiB; peak address space (VmPeak) ${mib(addressSpace)} MiB`,
    );
    console.log(`  calls: ${tally(outcomes.map((o) => (o.startsWith("tool error") ? o.slice(0, 60) : o)))}`);
    console.log(
      `  /healthz: ${answered.length} of ${times.length} answered; p50 ${quantile(answered, 0.5)?.toFixed(1)} ms, ` +
        `p90 ${quantile(answered, 0.9)?.toFixed(1)} ms, p99 ${quantile(answered, 0.99)?.toFixed(1)} ms, max ${answered.at(-1)?.toFixed(1)} ms`,
    );
  } finally {
    await s.stop();
  }
}

async function main() {
  const bins = (process.env.QN_MCP_BIN ?? "").split(",").filter(Boolean);
  if (!bins.length) throw new Error("QN_MCP_BIN must name the server binary (or several, comma-separated)");
  const tracker = await startTracker();
  console.log(`tracker answer: ${(tracker.bytes / 1048576).toFixed(1)} MiB`);
  try {
    for (let round = 0; round < setting("QN_RUNS", 1); round++) {
      for (const bin of bins) {
        console.log(`\n## ${bin}  (load average ${(await readFile("/proc/loadavg", "utf8")).split(" ").slice(0, 3).join(" ")})`);
        await run(bin, tracker.url);
      }
    }
  } finally {
    await tracker.stop();
  }
}

await main();
