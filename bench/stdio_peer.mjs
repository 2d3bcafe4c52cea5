// The binary over stdio for the benchmarks: raw JSON-RPC lines, answers matched to
// their requests by id. `answers` counts every line the server wrote.
import { spawn } from "node:child_process";
import readline from "node:readline";

export class StdioPeer {
  constructor(bin, baseUrl, { stderr = "inherit" } = {}) {
    this.child = spawn(bin, ["--transport", "stdio"], {
      env: { ...process.env, QUORLAN_BASE_URL: baseUrl, QUORLAN_TOKEN: "bench", QN_MCP_LOG: "" },
      stdio: ["pipe", "pipe", stderr],
    });
    this.exited = new Promise((resolve) => this.child.on("exit", resolve));
    this.pending = new Map();
    this.nextId = 1;
    this.answers = 0;
    readline.createInterface({ input: this.child.stdout }).on("line", (line) => {
      this.answers++;
      const msg = JSON.parse(line);
      const done = this.pending.get(msg.id);
      if (done) {
        this.pending.delete(msg.id);
        done(msg);
      }
    });
  }
  request(method, params) {
    const id = this.nextId++;
    return new Promise((resolve) => {
      this.pending.set(id, resolve);
      this.child.stdin.write(JSON.stringify({ jsonrpc: "2.0", id, method, params }) + "\n");
    });
  }
  notify(method) {
    this.child.stdin.write(JSON.stringify({ jsonrpc: "2.0", method }) + "\n");
  }
  // The handshake: initialize, then the initialized notification.
  async start() {
    await this.request("initialize", { protocolVersion: "2025-11-25", capabilities: {}, clientInfo: { name: "bench", version: "1" } });
    this.notify("notifications/initialized");
  }
  close() {
    this.child.stdin.end();
  }
}
