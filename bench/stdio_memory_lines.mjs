// Lines that memory runs short for on the stdio road, for one or more binaries in one
// run, each process bounded in time (ended by its pid when it overstays), under an
// address-space limit (ulimit -v) swept over a range:
//   - a blank line of spaces and tabs (1, 3 and 5 MiB), then a ping (id 3): whether
//     anything answers the blank line;
//   - a 12 MiB request (id 2) made large by one string, then a ping (id 3): which id
//     its answer carries.
//
//   node bench/stdio_memory_lines.mjs before=/work/ref-dd2f840/build/quorlan-mcp after=build/quorlan-mcp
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
const padded = (id, size) => {
  const head = `{"jsonrpc":"2.0","method":"tools/call","params":{"name":"no_such_tool","arguments":{"pad":"`;
  const tail = `"}},"id":${id}}`;
  return head + "p".repeat(size - head.length - tail.length) + tail + "\n";
};
const blank = (size) => {
  let text = "";
  const unit = " \t  ";
  while (text.length < size) text += unit.repeat(4096);
  return text.slice(0, size) + "\n";
};

function run(bin, input, limitKiB, ms = 10_000) {
  return new Promise((resolve) => {
    const child = spawn("sh", ["-c", `ulimit -v ${limitKiB}; exec "$0" --transport stdio`, bin], {
      env: { ...process.env, QUORLAN_BASE_URL: "http://127.0.0.1:9", QUORLAN_TOKEN: "bench" },
      stdio: ["pipe", "pipe", "ignore"],
    });
    let out = "";
    child.stdout.on("data", (d) => (out += d));
    child.stdin.on("error", () => {});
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
      resolve({ answers, code, signal, killed });
    });
    child.stdin.end(input);
  });
}

// The answers after initialize's, as id:code (ok for a result).
const describe = (r) => r.answers.filter((a) => a.id !== 1)
  .map((a) => `${JSON.stringify(a.id)}:${a.error ? a.error.code : "ok"}`).join(" ") || "none";
const ending = (r) => (r.killed ? "killed at 10 s" : r.signal ? `signal ${r.signal}` : `exit ${r.code}`);

const limits = [56, 58, 60, 62, 64, 68, 72, 76, 80];
const cases = [
  ...[1, 3, 5].map((mib) => ({ name: `blank line of ${mib} MiB`, input: blank(mib * 1024 * 1024) + ping(3) })),
  { name: "12 MiB request, id 2", input: padded(2, 12 * 1024 * 1024) + ping(3) },
];
for (const c of cases) {
  console.log(`## ${c.name}`);
  for (const mib of limits) {
    for (const { label, bin } of binaries) {
      const r = await run(bin, initialize + initialized + c.input, mib * 1024);
      console.log(`${label}\t${mib} MiB\t${describe(r)}\t${ending(r)}`);
    }
  }
}
