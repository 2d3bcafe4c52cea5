// Costs of inputs within the stdio limits, for one or more binaries in one run:
//   - a tools/call whose arguments object has many keys (60,000 and 99,000 members,
//     under the 100,000-value cap): time to its answer;
//   - bursts of ping lines in one write (45 rounds of 10,000): resident memory
//     before and after.
//
//   QN_FAKE_TRACKER_BIN=build/tests/fake-tracker \
//     node bench/stdio_limits.mjs base=/work/base/build/quorlan-mcp now=build/quorlan-mcp
import { readFileSync } from "node:fs";
import { startTracker, withTimeout } from "../tests/e2e/tracker.mjs";
import { StdioPeer } from "./stdio_peer.mjs";

const binaries = process.argv.slice(2).map((arg) => {
  const at = arg.indexOf("=");
  return at < 0 ? { label: arg, bin: arg } : { label: arg.slice(0, at), bin: arg.slice(at + 1) };
});
if (!binaries.length) throw new Error("name at least one binary: label=path");

const fixtures = [
  {
    method: "GET",
    target: "/api/issues/BEN-1?fields=customFields(name,value($type,name,presentation,fullName,login,minutes,text))",
    body: JSON.stringify({ idReadable: "BEN-1", customFields: [{ name: "State", value: { name: "Open" } }] }),
  },
];
const rssMiB = (pid) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]) / 1024;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function manyKeys(peer, keys) {
  const args = { issue_id: "BEN-1" };
  for (let i = 1; i < keys; i++) args["key" + i] = i;
  const times = [];
  for (let round = 0; round < 3; round++) {
    const t = performance.now();
    const answer = await withTimeout(
      peer.request("tools/call", { name: "list_issue_custom_fields", arguments: args }),
      120_000,
      "tools/call",
    );
    times.push(performance.now() - t);
    if (answer.error) throw new Error(JSON.stringify(answer.error));
  }
  return median(times);
}

async function pingBursts(peer, rounds, lines) {
  let id = 1_000_000;
  for (let round = 0; round < rounds; round++) {
    let burst = "";
    for (let i = 0; i < lines; i++) burst += JSON.stringify({ jsonrpc: "2.0", id: id++, method: "ping" }) + "\n";
    const target = peer.answers + lines;
    peer.child.stdin.write(burst);
    const deadline = Date.now() + 60_000;
    while (peer.answers < target) {
      if (Date.now() > deadline) throw new Error("ping burst not answered within 60 s");
      await new Promise((r) => setTimeout(r, 5));
    }
  }
}

const tracker = await startTracker(fixtures);
try {
  const rows = [];
  for (const { label, bin } of binaries) {
    const peer = new StdioPeer(bin, tracker.baseUrl);
    await peer.start();
    const k60 = await manyKeys(peer, 60_000);
    const k99 = await manyKeys(peer, 99_000);
    peer.close();

    const burst = new StdioPeer(bin, tracker.baseUrl);
    await burst.start();
    const before = rssMiB(burst.child.pid);
    await pingBursts(burst, 45, 10_000);
    await new Promise((r) => setTimeout(r, 200));
    const after = rssMiB(burst.child.pid);
    burst.close();
    rows.push({ label, k60, k99, before, after });
  }
  console.log("| binary | 60,000 keys | 99,000 keys | RSS after handshake | after 45 × 10,000 pings |");
  console.log("|---|---|---|---|---|");
  for (const r of rows)
    console.log(`| ${r.label} | ${r.k60.toFixed(1)} ms | ${r.k99.toFixed(1)} ms | ${r.before.toFixed(1)} MiB | ${r.after.toFixed(1)} MiB |`);
} finally {
  await tracker.stop();
}
