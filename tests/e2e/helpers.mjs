// Shared pieces of the end-to-end tests: the binary under test, a clean
// environment, the official MCP client over stdio, and a raw line-level driver
// for what that client cannot send.
import { spawn } from "node:child_process";
import net from "node:net";
import { once } from "node:events";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

export function binPath() {
  const bin = process.env.QN_MCP_BIN;
  if (!bin) throw new Error("QN_MCP_BIN must name the quorlan-mcp binary");
  return bin;
}

// A loopback URL on which nothing listens (no tool is called in these tests).
export async function unusedLoopbackUrl() {
  const server = net.createServer();
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  const { port } = server.address();
  server.close();
  await once(server, "close");
  return `http://127.0.0.1:${port}/`;
}

// The parent's environment without the program's own variables, plus `extra`
// (a value of undefined removes a variable).
export function cleanEnv(extra = {}) {
  const env = {};
  for (const [name, value] of Object.entries(process.env)) {
    if (name.startsWith("QN_MCP_") || name.startsWith("QUORLAN_") || name === "NO_COLOR") continue;
    env[name] = value;
  }
  for (const [name, value] of Object.entries(extra)) {
    if (value === undefined) delete env[name];
    else env[name] = value;
  }
  return env;
}

export async function stdioEnv(extra = {}) {
  return cleanEnv({ QUORLAN_BASE_URL: await unusedLoopbackUrl(), QUORLAN_TOKEN: "test-token", NO_COLOR: "1", ...extra });
}

// The official client, connected over stdio to a fresh server process.
export async function connectClient(env) {
  const transport = new StdioClientTransport({ command: binPath(), args: [], env, stderr: "pipe" });
  const client = new Client({ name: "e2e-client", version: "1.0.0" });
  await client.connect(transport);
  return { client, transport };
}

// A server process driven line by line.
export class RawServer {
  constructor(env, args = []) {
    this.child = spawn(binPath(), args, { env, stdio: ["pipe", "pipe", "pipe"] });
    this.stdout = "";
    this.stderr = "";
    this.messages = [];
    this.waiters = [];
    this.child.stdout.setEncoding("utf8");
    this.child.stderr.setEncoding("utf8");
    let pending = "";
    this.child.stdout.on("data", (chunk) => {
      this.stdout += chunk;
      pending += chunk;
      let nl;
      while ((nl = pending.indexOf("\n")) >= 0) {
        this.messages.push(JSON.parse(pending.slice(0, nl)));
        pending = pending.slice(nl + 1);
      }
      this.#wake();
    });
    this.child.stderr.on("data", (chunk) => {
      this.stderr += chunk;
    });
    this.exited = new Promise((resolve) => {
      this.child.on("close", (code, signal) => resolve({ code, signal }));
    });
    this.child.stdin.on("error", () => {});
  }

  send(message) {
    this.child.stdin.write((typeof message === "string" ? message : JSON.stringify(message)) + "\n");
  }

  endInput() {
    this.child.stdin.end();
  }

  // Resolves with the first message (in arrival order) matching `predicate`.
  async waitFor(predicate, timeoutMs = 10000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const found = this.messages.find(predicate);
      if (found) return found;
      if (Date.now() > deadline) throw new Error(`timed out; stdout so far: ${this.stdout} stderr: ${this.stderr}`);
      await new Promise((resolve) => {
        this.waiters.push(resolve);
        setTimeout(resolve, 100);
      });
    }
  }

  async waitForStderr(text, timeoutMs = 10000) {
    const deadline = Date.now() + timeoutMs;
    while (!this.stderr.includes(text)) {
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${text}; stderr: ${this.stderr}`);
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }

  response(id, timeoutMs) {
    return this.waitFor((m) => m.id === id && ("result" in m || "error" in m), timeoutMs);
  }

  async handshake(protocolVersion = "2025-11-25") {
    this.send({
      jsonrpc: "2.0",
      id: "init",
      method: "initialize",
      params: { protocolVersion, capabilities: {}, clientInfo: { name: "raw", version: "1" } },
    });
    const answer = await this.response("init");
    this.send({ jsonrpc: "2.0", method: "notifications/initialized" });
    return answer;
  }

  kill(signal) {
    this.child.kill(signal);
  }

  #wake() {
    const waiters = this.waiters;
    this.waiters = [];
    for (const resolve of waiters) resolve();
  }
}

// Runs the binary to its end with `input` on standard input.
export async function runToEnd(env, { args = [], input = "" } = {}) {
  const server = new RawServer(env, args);
  if (input) server.child.stdin.write(input);
  server.endInput();
  const { code, signal } = await server.exited;
  return { code, signal, stdout: server.stdout, stderr: server.stderr };
}
