// Benchmark of the HTTP transport: many MCP sessions held at once by one server.
// Opens N sessions with the official MCP client over streamable HTTP (bearer token
// rows prepared in a temporary store), runs tools/list on each, and reports the
// server's resident memory before and after, the time to open them, and tools/list
// latency across the open sessions.
//
//   QN_MCP_BIN=build/quorlan-mcp node bench/http_sessions.mjs [sessions=500]
// Needs the sqlite3 command and tests/e2e/node_modules (scripts/install-deps).
import { readFile } from "node:fs/promises";

import { startBenchServer } from "./bench_server.mjs";

import { Client } from "../tests/e2e/node_modules/@modelcontextprotocol/sdk/dist/esm/client/index.js";
import { StreamableHTTPClientTransport } from "../tests/e2e/node_modules/@modelcontextprotocol/sdk/dist/esm/client/streamableHttp.js";

const sessions = Number(process.argv[2] ?? 500);
const bin = process.env.QN_MCP_BIN;
if (!bin) throw new Error("QN_MCP_BIN must name the server binary");

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const rssKiB = async (pid) => Number(/VmRSS:\s+(\d+)/.exec(await readFile(`/proc/${pid}/status`, "utf8"))[1]);

const { server, base, token, stop } = await startBenchServer(bin, "qn-bench-http-");

const clients = [];
try {

  const restKiB = await rssKiB(server.pid);
  const opened = performance.now();
  for (let i = 0; i < sessions; i += 50) {
    await Promise.all(
      Array.from({ length: Math.min(50, sessions - i) }, async () => {
        const transport = new StreamableHTTPClientTransport(new URL(`${base}/mcp`), {
          requestInit: { headers: { Authorization: `Bearer ${token}` } },
        });
        const client = new Client({ name: "bench", version: "1" });
        await client.connect(transport);
        clients.push(client);
      }),
    );
  }
  const openSeconds = (performance.now() - opened) / 1000;
  const openKiB = await rssKiB(server.pid);

  const latencies = [];
  const listed = performance.now();
  for (let i = 0; i < clients.length; i += 50) {
    await Promise.all(
      clients.slice(i, i + 50).map(async (client) => {
        const t = performance.now();
        const { tools } = await client.listTools();
        if (tools.length !== 33) throw new Error("tools/list gave " + tools.length);
        latencies.push(performance.now() - t);
      }),
    );
  }
  const listSeconds = (performance.now() - listed) / 1000;
  const busyKiB = await rssKiB(server.pid);

  console.log(`sessions: ${sessions}`);
  console.log(`resident memory: ${restKiB} KiB at rest, ${openKiB} KiB with the sessions open, ${busyKiB} KiB after tools/list on each`);
  console.log(`per session: ${((openKiB - restKiB) / sessions).toFixed(1)} KiB`);
  console.log(`opening (initialize + initialized, 50 at a time): ${(sessions / openSeconds).toFixed(0)} sessions/s`);
  console.log(`tools/list across the sessions, 50 in flight: median ${median(latencies).toFixed(2)} ms, ${(sessions / listSeconds).toFixed(0)} calls/s`);
} finally {
  await Promise.allSettled(clients.map((client) => client.close()));
  await stop();
}
