// A load thread: holds `slots` callers (each one keep-alive connection, and for MCP
// its own session) and drives them in a closed loop on the parent's orders:
//   {op: "prepare"}                     -> {op: "ready"}
//   {op: "run", stopAt, maxCalls}        -> {op: "done", calls, ok, lost, errors, latencies, ...}
//   {op: "close"}                       -> {op: "closed"}
// A call that gets no whole answer within the deadline counts as lost; its
// connection is dropped and (for MCP) a new session takes the slot.
import { parentPort, workerData } from "node:worker_threads";

import { HttpConnection, TimeoutError } from "./http_connection.mjs";
import { McpSession } from "./mcp_session.mjs";

const { mode, port, slots, token, deadlineMs, split, trackerTarget } = workerData;
const EXPECTED = '"login": "bench"';

function checkToolResult(result) {
  if (result.isError) return "tool error: " + JSON.stringify(result.content);
  if (!result.content?.[0]?.text?.includes(EXPECTED)) return "unexpected result: " + JSON.stringify(result);
  return null;
}

class TrackerSlot {
  constructor() {
    this.request = `GET ${trackerTarget} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nAuthorization: Bearer bench\r\nAccept: application/json\r\n\r\n`;
    this.reconnects = 0;
  }
  async open() {
    this.connection = await HttpConnection.open(port);
  }
  async call() {
    if (this.connection.closed) {
      this.reconnects++;
      await this.open();
    }
    const answer = await this.connection.request([this.request], deadlineMs);
    return answer.status === 200 ? null : `tracker answered ${answer.status}`;
  }
  async close() {
    this.connection?.close();
  }
}

class RawMcpSlot {
  constructor() {
    this.session = new McpSession({ port, token, deadlineMs, split });
    this.retired = 0;
  }
  get reconnects() {
    return this.retired + this.session.reconnects;
  }
  open() {
    return this.session.open();
  }
  async call() {
    const { id, message } = await this.session.callTool("get_current_user");
    if (!message) return `the stream of id ${id} ended without its answer`;
    if (message.error) return "JSON-RPC error: " + JSON.stringify(message.error);
    return checkToolResult(message.result);
  }
  lastId() {
    return this.session.nextId - 1;
  }
  sessionId() {
    return this.session.sessionId;
  }
  // After a lost answer: a fresh session on a fresh connection.
  async replace() {
    this.session.abandon();
    this.retired += this.session.reconnects + 1;
    this.session = new McpSession({ port, token, deadlineMs, split });
    await this.session.open();
  }
  close() {
    return this.session.close();
  }
}

class SdkSlot {
  static async modules() {
    const sdk = "../../tests/e2e/node_modules/@modelcontextprotocol/sdk/dist/esm/client/";
    const [{ Client }, { StreamableHTTPClientTransport }] = await Promise.all([
      import(sdk + "index.js"),
      import(sdk + "streamableHttp.js"),
    ]);
    return { Client, StreamableHTTPClientTransport };
  }
  constructor(modules) {
    this.modules = modules;
    this.reconnects = 0;
    this.nextId = 0;
  }
  async open() {
    const { Client, StreamableHTTPClientTransport } = this.modules;
    this.transport = new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`), {
      requestInit: { headers: { Authorization: `Bearer ${token}` } },
    });
    this.client = new Client({ name: "qn-load", version: "1" });
    await this.client.connect(this.transport);
  }
  async call() {
    this.nextId++;
    try {
      return checkToolResult(await this.client.callTool({ name: "get_current_user", arguments: {} }, undefined, { timeout: deadlineMs }));
    } catch (error) {
      if (/timed out/i.test(String(error?.message))) throw new TimeoutError(error.message);
      throw error;
    }
  }
  lastId() {
    return this.nextId;
  }
  sessionId() {
    return this.transport.sessionId;
  }
  async replace() {
    await this.close();
    this.reconnects++;
    await this.open();
  }
  async close() {
    try {
      await this.transport.terminateSession();
    } catch {}
    await this.client.close();
  }
}

const sdkModules = mode === "sdk" ? await SdkSlot.modules() : null;
const makeSlot = () => (mode === "get" ? new TrackerSlot() : mode === "mcp" ? new RawMcpSlot() : new SdkSlot(sdkModules));
let callers = [];

async function run(stopAt, maxCalls) {
  const stats = { calls: 0, ok: 0, lost: [], errors: 0, firstError: null, latencies: [] };
  let left = maxCalls;
  await Promise.all(
    callers.map(async (slot, index) => {
      while (left > 0 && Date.now() < stopAt) {
        left--;
        stats.calls++;
        const started = performance.now();
        try {
          const problem = await slot.call();
          if (problem) {
            stats.errors++;
            stats.firstError ??= problem;
          } else {
            stats.ok++;
            stats.latencies.push(performance.now() - started);
          }
        } catch (error) {
          if (!(error instanceof TimeoutError)) {
            stats.errors++;
            stats.firstError ??= String(error?.message ?? error);
            if (mode === "get") continue;
          } else {
            stats.lost.push({ slot: index, session: slot.sessionId?.(), id: slot.lastId?.() ?? stats.calls, detail: error.message });
          }
          if (slot.replace) {
            try {
              await slot.replace();
            } catch (failed) {
              stats.firstError ??= "could not replace the session: " + failed.message;
              return;
            }
          }
        }
      }
    }),
  );
  return stats;
}

parentPort.on("message", async (message) => {
  try {
    if (message.op === "prepare") {
      callers = Array.from({ length: slots }, makeSlot);
      await Promise.all(callers.map((slot) => slot.open()));
      parentPort.postMessage({ op: "ready" });
    } else if (message.op === "run") {
      const stats = await run(message.stopAt, message.maxCalls);
      const latencies = Float64Array.from(stats.latencies);
      const reconnects = callers.reduce((sum, slot) => sum + slot.reconnects, 0);
      parentPort.postMessage({ op: "done", ...stats, latencies, reconnects }, [latencies.buffer]);
    } else if (message.op === "close") {
      await Promise.allSettled(callers.map((slot) => slot.close()));
      parentPort.postMessage({ op: "closed" });
    }
  } catch (error) {
    parentPort.postMessage({ op: "failed", error: String(error?.stack ?? error) });
  }
});
