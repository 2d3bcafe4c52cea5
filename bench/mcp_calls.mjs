// What the HTTP benchmarks share to talk to the server: signed-in /mcp requests, a
// session's opening, how a call ended, and a small tracker that lists one attachment
// and takes uploads. Every connection goes to 127.0.0.1.
import { once } from "node:events";
import http from "node:http";

const MiB = 1024 * 1024;

export const mcpHeaders = (user, session) => ({
  Authorization: `Bearer ${user.token}`,
  "Content-Type": "application/json",
  Accept: "application/json, text/event-stream",
  ...(session ? { "Mcp-Session-Id": session } : {}),
});

export const INITIALIZE = JSON.stringify({
  jsonrpc: "2.0",
  id: 0,
  method: "initialize",
  params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "bench", version: "1" } },
});
export const INITIALIZED = JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" });

// "3 × ok; 1 × HTTP 503".
export const tally = (items) => {
  const counted = new Map();
  for (const item of items) counted.set(item, (counted.get(item) ?? 0) + 1);
  return [...counted].map(([item, n]) => `${n} × ${item}`).join("; ");
};

// One POST to /mcp on its own connection, the body in one piece (with Content-Length)
// or in 1 MiB chunks (chunked), ended after `timeout` ms; resolves with the status and
// the answer's text, also when the server answers before the whole body is sent.
export function post(port, headers, body, { chunked = false, timeout = 120_000 } = {}) {
  return new Promise((resolve) => {
    const request = http.request(
      {
        host: "127.0.0.1",
        port,
        path: "/mcp",
        method: "POST",
        agent: false,
        headers: chunked ? headers : { ...headers, "Content-Length": body.length },
        timeout,
      },
      (response) => {
        let text = "";
        response.setEncoding("utf8");
        response.on("data", (piece) => (text += piece));
        response.on("end", () => resolve({ status: response.statusCode, headers: response.headers, text }));
        response.on("error", () => resolve({ status: response.statusCode, headers: response.headers, text }));
      },
    );
    request.on("error", (error) => resolve({ status: 0, text: error.code ?? error.message }));
    request.on("timeout", () => request.destroy(new Error("timed out")));
    if (!chunked) {
      request.end(body);
      return;
    }
    (async () => {
      for (let at = 0; at < body.length && !request.destroyed; at += MiB)
        if (!request.write(body.subarray(at, at + MiB))) await once(request, "drain").catch(() => {});
      request.end();
    })();
  });
}

// Opens a session of `user`: initialize, then the initialized notification.
export async function openSession(port, user) {
  const init = await post(port, mcpHeaders(user), Buffer.from(INITIALIZE));
  const session = init.headers?.["mcp-session-id"];
  if (!session) throw new Error(`initialize failed: ${init.status} ${init.text}`);
  await post(port, mcpHeaders(user, session), Buffer.from(INITIALIZED));
  return session;
}

// How one call ended: `served`, the tool's or JSON-RPC error, or the HTTP refusal.
export function outcome(reply, served = "served") {
  if (reply.status === 0) return `failed: ${reply.text}`;
  if (reply.status !== 200) return `HTTP ${reply.status}`;
  const data = /^data: (.*)$/m.exec(reply.text);
  if (!data) return "no answer";
  const message = JSON.parse(data[1]);
  if (message.error) return `error ${message.error.code}`;
  if (message.result?.isError) return `tool error: ${message.result.content?.[0]?.text}`;
  return served;
}

// A tracker that lists one attachment of one byte and answers every other request
// with that list (an upload's answer included), after reading its body.
export async function startAttachmentTracker() {
  const attachment = { id: "8-1", name: "big.bin", url: "/api/files/8-1", size: 1, mimeType: "application/octet-stream" };
  const server = http.createServer((request, response) => {
    request.on("data", () => {});
    request.on("end", () => {
      const body = JSON.stringify([attachment]);
      response.writeHead(200, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) });
      response.end(body);
    });
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return { server, url: `http://127.0.0.1:${server.address().port}` };
}
