// A lean HTTP/1.1 client connection for load runs: one keep-alive TCP connection,
// one request at a time, responses framed by Content-Length or chunked encoding.
// Much cheaper per request than node:http or fetch, so that the load driver is not
// the ceiling being measured.
import net from "node:net";

export class TimeoutError extends Error {}

const CRLF2 = Buffer.from("\r\n\r\n");

export class HttpConnection {
  // Resolves once connected to 127.0.0.1:`port`.
  static open(port) {
    return new Promise((resolve, reject) => {
      const socket = net.connect({ host: "127.0.0.1", port, noDelay: true });
      socket.once("error", reject);
      socket.once("connect", () => {
        socket.off("error", reject);
        resolve(new HttpConnection(socket));
      });
    });
  }

  constructor(socket) {
    this.socket = socket;
    this.closed = false;
    this.buffer = null;
    this.current = null; // {resolve, reject, timer, head, body chunks, ...}
    socket.on("data", (chunk) => this.#onData(chunk));
    socket.on("error", () => {});
    socket.on("close", () => {
      this.closed = true;
      const current = this.current;
      this.current = null;
      if (current) {
        clearTimeout(current.timer);
        if (current.untilClose) current.resolve(current.response());
        else current.reject(new Error("connection closed before the answer ended"));
      }
    });
  }

  // Sends `parts` (one buffer or string per write) and resolves with
  // {status, headers (names in lower case), body (Buffer)}. After `deadlineMs`
  // without the whole answer, rejects with TimeoutError and closes the connection.
  request(parts, deadlineMs) {
    if (this.closed) return Promise.reject(new Error("connection closed"));
    if (this.current) return Promise.reject(new Error("a request is already in flight"));
    return new Promise((resolve, reject) => {
      const current = { resolve, reject, head: null, chunks: [], length: -1, chunked: false, untilClose: false };
      current.response = () => ({ status: current.head.status, headers: current.head.headers, body: Buffer.concat(current.chunks) });
      current.timer = setTimeout(() => {
        this.current = null;
        this.close();
        const seen = current.head
          ? `status ${current.head.status} and ${JSON.stringify(Buffer.concat(current.chunks).toString("utf8").slice(0, 200))}`
          : `${this.buffer?.length ?? 0} bytes of the head`;
        reject(new TimeoutError(`no whole answer within ${deadlineMs} ms (had ${seen})`));
      }, deadlineMs);
      this.current = current;
      for (const part of parts) this.socket.write(part);
    });
  }

  close() {
    this.closed = true;
    this.socket.destroy();
  }

  #onData(chunk) {
    this.buffer = this.buffer ? Buffer.concat([this.buffer, chunk]) : chunk;
    const current = this.current;
    if (!current) return; // nothing asked: kept until the next request reads it
    if (!current.head) {
      const end = this.buffer.indexOf(CRLF2);
      if (end < 0) return;
      current.head = parseHead(this.buffer.latin1Slice(0, end));
      this.buffer = this.buffer.subarray(end + 4);
      const { status, headers } = current.head;
      if (headers["transfer-encoding"]?.toLowerCase().includes("chunked")) current.chunked = true;
      else if (headers["content-length"] !== undefined) current.length = Number(headers["content-length"]);
      else if (status === 204 || status === 304 || status < 200) current.length = 0;
      else current.untilClose = true;
    }
    if (current.chunked) this.#readChunks(current);
    else if (current.length >= 0) {
      if (this.buffer.length < current.length) return;
      current.chunks.push(this.buffer.subarray(0, current.length));
      this.buffer = this.buffer.subarray(current.length);
      this.#complete(current);
    } else {
      current.chunks.push(this.buffer);
      this.buffer = null;
    }
  }

  #readChunks(current) {
    for (;;) {
      const line = this.buffer.indexOf("\r\n");
      if (line < 0) return;
      const size = parseInt(this.buffer.latin1Slice(0, line), 16);
      if (size === 0) {
        // No trailers are expected: the last chunk ends with an empty line.
        if (this.buffer.length < line + 4) return;
        this.buffer = this.buffer.subarray(line + 4);
        this.#complete(current);
        return;
      }
      if (this.buffer.length < line + 2 + size + 2) return;
      current.chunks.push(this.buffer.subarray(line + 2, line + 2 + size));
      this.buffer = this.buffer.subarray(line + 2 + size + 2);
    }
  }

  #complete(current) {
    clearTimeout(current.timer);
    this.current = null;
    if (this.buffer && this.buffer.length === 0) this.buffer = null;
    const response = current.response();
    if (response.headers.connection?.toLowerCase() === "close") this.close();
    current.resolve(response);
  }
}

function parseHead(text) {
  const lines = text.split("\r\n");
  const status = Number(lines[0].split(" ")[1]);
  const headers = {};
  for (let i = 1; i < lines.length; i++) {
    const colon = lines[i].indexOf(":");
    headers[lines[i].slice(0, colon).toLowerCase()] = lines[i].slice(colon + 1).trim();
  }
  return { status, headers };
}

// The JSON-RPC messages in an event-stream body.
export function sseMessages(body) {
  const messages = [];
  for (const event of body.toString("utf8").split("\n\n")) {
    const data = event
      .split("\n")
      .filter((line) => line.startsWith("data:"))
      .map((line) => line.slice(line[5] === " " ? 6 : 5));
    if (data.length) messages.push(JSON.parse(data.join("\n")));
  }
  return messages;
}
