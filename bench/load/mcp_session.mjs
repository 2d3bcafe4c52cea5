// One MCP session over streamable HTTP on its own keep-alive connection, spoken
// with raw JSON-RPC (initialize, notifications/initialized, tools/call, DELETE).
import { HttpConnection, sseMessages } from "./http_connection.mjs";

export const PROTOCOL_VERSION = "2025-11-25";

export class McpSession {
  // `split`: send each request head and body in two writes (two packets), as a
  // client that does not coalesce them would.
  constructor({ port, token, deadlineMs, split }) {
    this.port = port;
    this.token = token;
    this.deadlineMs = deadlineMs;
    this.split = split;
    this.connection = null;
    this.sessionId = null;
    this.nextId = 1;
    this.reconnects = 0;
  }

  async open() {
    const answer = await this.#post({ jsonrpc: "2.0", id: 0, method: "initialize", params: {
      protocolVersion: PROTOCOL_VERSION, capabilities: {}, clientInfo: { name: "qn-load", version: "1" } } });
    if (answer.status !== 200) throw new Error(`initialize answered ${answer.status}: ${answer.body}`);
    this.sessionId = answer.headers["mcp-session-id"];
    if (!this.sessionId) throw new Error("initialize answered without a session id");
    const [result] = sseMessages(answer.body);
    if (!result || result.id !== 0 || !result.result) throw new Error("initialize answer: " + answer.body);
    const note = await this.#post({ jsonrpc: "2.0", method: "notifications/initialized" });
    if (note.status !== 202) throw new Error(`notifications/initialized answered ${note.status}`);
  }

  // Calls `name` and resolves with {id, message}: the JSON-RPC answer carrying
  // that id, or message null when the stream ended without it.
  async callTool(name, args = {}) {
    const id = this.nextId++;
    const answer = await this.#post({ jsonrpc: "2.0", id, method: "tools/call", params: { name, arguments: args } });
    if (answer.status !== 200) throw new Error(`tools/call answered ${answer.status}: ${answer.body}`);
    const message = sseMessages(answer.body).find((m) => m.id === id && ("result" in m || "error" in m)) ?? null;
    return { id, message };
  }

  async close() {
    if (!this.sessionId) return;
    try {
      await this.#send("DELETE", "");
    } catch {
      // the session ends with the server anyway
    }
    this.connection?.close();
    this.connection = null;
  }

  // Drops the connection (after a lost answer): the next request opens a new one.
  abandon() {
    this.connection?.close();
    this.connection = null;
  }

  #post(message) {
    return this.#send("POST", JSON.stringify(message));
  }

  async #send(method, body) {
    if (!this.connection || this.connection.closed) {
      if (this.connection) this.reconnects++;
      this.connection = await HttpConnection.open(this.port);
    }
    let head =
      `${method} /mcp HTTP/1.1\r\nHost: 127.0.0.1:${this.port}\r\nAuthorization: Bearer ${this.token}\r\n` +
      `Accept: application/json, text/event-stream\r\n`;
    if (this.sessionId) head += `Mcp-Session-Id: ${this.sessionId}\r\nMCP-Protocol-Version: ${PROTOCOL_VERSION}\r\n`;
    if (body) head += `Content-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\n`;
    head += "\r\n";
    const parts = !body ? [head] : this.split ? [head, body] : [head + body];
    return this.connection.request(parts, this.deadlineMs);
  }
}
