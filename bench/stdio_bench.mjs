// Benchmark of the stdio transport against the fake tracker on loopback:
// start-up time, resident memory at rest, and tools/call latency and throughput
// compared with the tracker round trip alone. Prints medians and ratios. With
// QN_MCP_BIN_B set, the start-ups alternate between the two binaries (A B, B A, ...)
// and both medians and the median ratio A/B of the pairs are printed.
//
//   QN_MCP_BIN=build/quorlan-mcp QN_FAKE_TRACKER_BIN=build/tests/fake-tracker \
//     node bench/stdio_bench.mjs [calls=2000] [concurrency=16] [start-ups=5]
import http from "node:http";
import { readFileSync } from "node:fs";
import { startTracker } from "../tests/e2e/tracker.mjs";
import { StdioPeer } from "./stdio_peer.mjs";

const calls = Number(process.argv[2] ?? 2000);
const concurrency = Number(process.argv[3] ?? 16);
const startupRuns = Number(process.argv[4] ?? 5);
const bin = process.env.QN_MCP_BIN;
if (!bin) throw new Error("QN_MCP_BIN must name the server binary");
const binB = process.env.QN_MCP_BIN_B;

const issue = JSON.stringify({
  idReadable: "BEN-1",
  summary: "Benchmark issue",
  customFields: [{ name: "State", value: { name: "Open" } }],
});
const fixtures = [
  { method: "GET", target: "/api/issues/BEN-1?fields=customFields(name,value($type,name,presentation,fullName,login,minutes,text))", body: issue },
  { method: "GET", target: "/api/users/me?fields=id,login,fullName,email,name", body: JSON.stringify({ login: "bench" }) },
];

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};
const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(s.length * p))];
};
const rssKiB = (pid) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]);

async function timedCalls(count, width, one) {
  const latencies = [];
  let next = 0;
  const started = performance.now();
  await Promise.all(
    Array.from({ length: width }, async () => {
      while (next < count) {
        next++;
        const t = performance.now();
        await one();
        latencies.push(performance.now() - t);
      }
    }),
  );
  return { latencies, seconds: (performance.now() - started) / 1000 };
}

const tracker = await startTracker(fixtures);
try {
  // The tracker round trip alone, with keep-alive, as the baseline.
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const direct = () =>
    new Promise((resolve, reject) => {
      http
        .get(tracker.baseUrl + fixtures[0].target, { agent }, (res) => {
          res.resume();
          res.on("end", resolve);
        })
        .on("error", reject);
    });
  await timedCalls(200, 1, direct);
  const base = await timedCalls(calls, 1, direct);
  agent.destroy();

  // Start-up: spawn to initialize answer; each process has exited before the next starts.
  const startup = async (binary) => {
    const t = performance.now();
    const p = new StdioPeer(binary, tracker.baseUrl);
    await p.request("initialize", { protocolVersion: "2025-11-25", capabilities: {}, clientInfo: { name: "bench", version: "1" } });
    const took = performance.now() - t;
    p.notify("notifications/initialized");
    p.close();
    await p.exited;
    return took;
  };
  const startups = [];
  const startupsB = [];
  for (let i = 0; i < startupRuns; i++) {
    if (binB && i % 2 === 1) startupsB.push(await startup(binB));
    startups.push(await startup(bin));
    if (binB && i % 2 === 0) startupsB.push(await startup(binB));
  }

  const peer = new StdioPeer(bin, tracker.baseUrl);
  await peer.start();
  const restKiB = rssKiB(peer.child.pid);
  const call = () => peer.request("tools/call", { name: "list_issue_custom_fields", arguments: { issue_id: "BEN-1" } });
  const first = await call();
  if (first.error || first.result.isError) throw new Error("tool call failed: " + JSON.stringify(first));
  await timedCalls(200, 1, call);
  const serial = await timedCalls(calls, 1, call);
  const parallel = await timedCalls(calls, concurrency, call);
  const list = await timedCalls(Math.min(calls, 500), 1, () => peer.request("tools/list", {}));
  const busyKiB = rssKiB(peer.child.pid);
  peer.close();

  const ms = (x) => x.toFixed(3) + " ms";
  console.log(`calls: ${calls}, concurrency: ${concurrency}`);
  console.log(`start-up to initialize answer (median of ${startupRuns}): ${ms(median(startups))}`);
  if (binB) {
    const ratios = startups.map((a, i) => a / startupsB[i]);
    console.log(`  QN_MCP_BIN_B, alternated: median ${ms(median(startupsB))}; ratio A/B median of pairs ${median(ratios).toFixed(2)}`);
    console.log(`  A min/max ${ms(Math.min(...startups))} / ${ms(Math.max(...startups))}; B min/max ${ms(Math.min(...startupsB))} / ${ms(Math.max(...startupsB))}`);
  }
  console.log(`resident memory: ${restKiB} KiB at rest, ${busyKiB} KiB after the runs`);
  console.log(`tracker round trip alone: median ${ms(median(base.latencies))}, p95 ${ms(pct(base.latencies, 0.95))}`);
  console.log(`tools/call serial: median ${ms(median(serial.latencies))}, p95 ${ms(pct(serial.latencies, 0.95))}, ${(calls / serial.seconds).toFixed(0)} calls/s`);
  console.log(`  overhead over the round trip (medians): ${ms(median(serial.latencies) - median(base.latencies))}, ratio ${(median(serial.latencies) / median(base.latencies)).toFixed(2)}`);
  console.log(`tools/call x${concurrency}: median ${ms(median(parallel.latencies))}, ${(calls / parallel.seconds).toFixed(0)} calls/s`);
  console.log(`tools/list serial: median ${ms(median(list.latencies))}`);
} finally {
  await tracker.stop();
}
