// The stdio road's faults, for one or more binaries in one run, each case bounded in
// time (the process is ended by its pid when it overstays):
//   - a blank line, then a message longer than it (several sizes), then a ping: which
//     ids are answered, and how many parse errors;
//   - under an address-space limit (ulimit -v, several sizes): initialize, a 12 MiB
//     line, a ping, then the end of input: what is answered, whether the process ends
//     and with which status;
//   - start-up under a lower address-space limit: whether the process ends, its
//     status and the first line of standard error.
//
//   node bench/stdio_faults.mjs before=/work/before-bin/quorlan-mcp after=build/quorlan-mcp
import { spawn } from "node:child_process";

const binaries = process.argv.slice(2).map((arg) => {
  const at = arg.indexOf("=");
  return at < 0 ? { label: arg, bin: arg } : { label: arg.slice(0, at), bin: arg.slice(at + 1) };
});
if (!binaries.length) throw new Error("name at least one binary: label=path");

const line = (obj) => JSON.stringify(obj) + "\n";
const initialize = line({
  jsonrpc: "2.0", id: 1, method: "initialize",
  params: { protocolVersion: "2025-11-25", capabilities: {}, clientInfo: { name: "bench", version: "1" } },
});
const initialized = line({ jsonrpc: "2.0", method: "notifications/initialized" });
const ping = (id) => line({ jsonrpc: "2.0", id, method: "ping" });
const padded = (id, method, size) => {
  const head = `{"jsonrpc":"2.0","id":${id},"method":"${method}","params":{"name":"no_such_tool","arguments":{"pad":"`;
  const tail = `"}}}`;
  return head + "p".repeat(size - head.length - tail.length) + tail + "\n";
};

// Runs `bin` (under `limitKiB` of address space when given), writes `input` and closes
// it; collects the answers until the process ends or `ms` pass (then SIGKILL by pid).
function run(bin, input, { limitKiB = 0, ms = 15_000 } = {}) {
  return new Promise((resolve) => {
    const command = limitKiB ? `ulimit -v ${limitKiB}; exec "$0" --transport stdio` : `exec "$0" --transport stdio`;
    const child = spawn("sh", ["-c", command, bin], {
      env: { ...process.env, QUORLAN_BASE_URL: "http://127.0.0.1:9", QUORLAN_TOKEN: "bench", QN_MCP_LOG: "quorlan_mcp=info,mcp=debug" },
      stdio: ["pipe", "pipe", "pipe"],
    });
    let out = "";
    let err = "";
    child.stdout.on("data", (d) => (out += d));
    child.stderr.on("data", (d) => (err += d));
    child.stdin.on("error", () => {});
    const started = performance.now();
    let killed = false;
    const timer = setTimeout(() => {
      killed = true;
      process.kill(child.pid, "SIGKILL");
    }, ms);
    child.on("exit", (code, signal) => {
      clearTimeout(timer);
      const answers = out.split("\n").filter(Boolean).map((l) => {
        try { return JSON.parse(l); } catch { return { unparsed: l.length }; }
      });
      resolve({ answers, code, signal, killed, err, seconds: (performance.now() - started) / 1000 });
    });
    child.stdin.end(input);
  });
}

const describe = (r) => r.answers.map((a) => (a.error ? `${JSON.stringify(a.id)}:${a.error.code}` : `${JSON.stringify(a.id)}:ok`)).join(" ");
const ending = (r) => (r.killed ? `still running after ${r.seconds.toFixed(1)} s, killed` : `${r.signal ? "killed by " + r.signal : "exit " + r.code} after ${r.seconds.toFixed(1)} s`);

console.log("## a blank line, then a longer message (id 2), then a ping (id 3)");
for (const [blank, size] of [[40_000, 70_000], [3_000_000, 3_300_000]]) {
  const input = initialize + initialized + " ".repeat(blank) + "\n" + padded(2, "tools/call", size) + ping(3);
  for (const { label, bin } of binaries) {
    const r = await run(bin, input);
    console.log(`${label}\tblank ${blank}, message ${size}\tanswers ${describe(r)}\t${ending(r)}`);
  }
}

console.log("## under ulimit -v: initialize, a 12 MiB line (id 2), a ping (id 3), end of input");
const big = initialize + initialized + padded(2, "tools/call", 12 * 1024 * 1024) + ping(3);
for (const mib of [58, 66, 74, 82]) {
  for (const { label, bin } of binaries) {
    const r = await run(bin, big, { limitKiB: mib * 1024, ms: 10_000 });
    const logged = r.err.split("\n").filter((l) => /WARN|ERROR|Error/.test(l)).length;
    console.log(`${label}\t${mib} MiB\tanswers ${describe(r) || "none"}\t${ending(r)}\twarnings/errors logged: ${logged}`);
  }
}

console.log("## start-up under ulimit -v");
for (const mib of [40, 45, 50]) {
  for (const { label, bin } of binaries) {
    const r = await run(bin, initialize + ping(2), { limitKiB: mib * 1024, ms: 5_000 });
    const first = r.err.split("\n").find((l) => l && !/ INFO /.test(l)) ?? "";
    console.log(`${label}\t${mib} MiB\tanswers ${describe(r) || "none"}\t${ending(r)}\t${first.slice(0, 100)}`);
  }
}
