// Benchmark of the stdio transport against the fake tracker on loopback:
// start-up time, resident memory at rest, and tools/call latency and throughput
// compared with the tracker round trip alone. Prints medians and ratios.
//
//   QN_MCP_BIN=build/quorlan-mcp QN_FAKE_TRACKER_BIN=build/tests/fake-tracker \
//     node bench/stdio_bench.mjs [calls=2000] [concurrency=16]
import http from "node:http";
import { readFileSync } from "node:fs";
import { startTracker } from "../tests/e2e/tracker.mjs";
import { StdioPeer } from "./stdio_peer.mjs";

const calls = Number(process.argv[2] ?? 2000);
const concurrency = Number(process.argv[3] ?? 16);
const bin = process.env.QN_MCP_BIN;
if (!bin) throw new Error("QN_MCP_BIN must name the server binary");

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

  // Start-up: spawn to initialize answer.
  const startups = [];
  for (let i = 0; i < 5; i++) {
    const t = performance.now();
    const p = new StdioPeer(bin, tracker.baseUrl);
    await p.request("initialize", { protocolVersion: "2025-11-25", capabilities: {}, clientInfo: { name: "bench", version: "1" } });
    startups.push(performance.now() - t);
    p.notify("notifications/initialized");
    p.close();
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
  console.log(`start-up to initialize answer (median of 5): ${ms(median(startups))}`);
  console.log(`resident memory: ${restKiB} KiB at rest, ${busyKiB} KiB after the runs`);
  console.log(`tracker round trip alone: median ${ms(median(base.latencies))}, p95 ${ms(pct(base.latencies, 0.95))}`);
  console.log(`tools/call serial: median ${ms(median(serial.latencies))}, p95 ${ms(pct(serial.latencies, 0.95))}, ${(calls / serial.seconds).toFixed(0)} calls/s`);
  console.log(`  overhead over the round trip (medians): ${ms(median(serial.latencies) - median(base.latencies))}, ratio ${(median(serial.latencies) / median(base.latencies)).toFixed(2)}`);
  console.log(`tools/call x${concurrency}: median ${ms(median(parallel.latencies))}, ${(calls / parallel.seconds).toFixed(0)} calls/s`);
  console.log(`tools/list serial: median ${ms(median(list.latencies))}`);
} finally {
  await tracker.stop();
}
