// A fake tracker built for speed, for load runs: answers the current-user GET
// (`/api/users/me?...`) from a fixed body, 404 to any other GET target, on
// 127.0.0.1 with keep-alive, from several worker processes that share one
// listening socket (the kernel hands each new connection to one of them).
// Counts the TCP connections accepted and the requests answered.
//
//   node bench/fast_tracker.mjs [workers=4]
// Prints its base URL on one line once every worker listens. Each line read on
// standard input is answered with one JSON line {"connections": N, "requests": N,
// "pids": [...]} (totals since start; the workers' pids). End of standard input stops it.
import cluster from "node:cluster";
import net from "node:net";
import readline from "node:readline";

const ME = { $type: "Me", id: "1-1", login: "bench", fullName: "Bench User", email: "bench@example.test", banned: false };

function answer(status, reason, body) {
  return Buffer.from(
    `HTTP/1.1 ${status} ${reason}\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`,
    "latin1",
  );
}

function runWorker() {
  const ok = answer(200, "OK", JSON.stringify(ME));
  const notFound = answer(404, "Not Found", '{"error":"not found"}');
  const refused = Buffer.from("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", "latin1");
  const counts = { connections: 0, requests: 0 };

  const server = net.createServer({ noDelay: true }, (socket) => {
    counts.connections++;
    let pending = null;
    socket.on("error", () => {});
    socket.on("data", (chunk) => {
      let data = pending ? Buffer.concat([pending, chunk]) : chunk;
      pending = null;
      let start = 0;
      const out = [];
      for (;;) {
        const end = data.indexOf("\r\n\r\n", start, "latin1");
        if (end < 0) break;
        counts.requests++;
        // Only bodiless GETs are expected: anything else ends the connection.
        if (data[start] !== 0x47 /* G */ || data.latin1Slice(start, start + 4) !== "GET ") {
          out.push(refused);
          socket.end(out.length === 1 ? out[0] : Buffer.concat(out));
          return;
        }
        out.push(data.latin1Slice(start + 4, start + 18) === "/api/users/me?" ? ok : notFound);
        start = end + 4;
      }
      if (start < data.length) pending = data.subarray(start);
      if (out.length === 1) socket.write(out[0]);
      else if (out.length > 1) socket.write(Buffer.concat(out));
    });
  });
  server.listen({ host: "127.0.0.1", port: Number(process.env.QN_FAST_TRACKER_PORT) }, () => process.send({ listening: true }));
  process.on("message", (message) => {
    if (message === "count") process.send({ counts });
  });
  process.on("disconnect", () => process.exit(0));
}

async function runPrimary() {
  const workers = Math.max(1, Number(process.argv[2] ?? 4));
  // Each worker accepts on the shared socket itself, so the primary is no relay.
  cluster.schedulingPolicy = cluster.SCHED_NONE;
  const probe = net.createServer().listen(0, "127.0.0.1");
  await new Promise((resolve) => probe.once("listening", resolve));
  const { port } = probe.address();
  await new Promise((resolve) => probe.close(resolve));

  const children = [];
  await Promise.all(
    Array.from({ length: workers }, () => {
      const child = cluster.fork({ QN_FAST_TRACKER_PORT: String(port) });
      children.push(child);
      return new Promise((resolve, reject) => {
        child.once("exit", (code) => reject(new Error(`tracker worker exited with ${code}`)));
        child.on("message", (message) => message.listening && resolve());
      });
    }),
  );
  console.log(`http://127.0.0.1:${port}`);

  const count = () =>
    Promise.all(
      children.map(
        (child) =>
          new Promise((resolve) => {
            const onMessage = (message) => {
              if (!message.counts) return;
              child.off("message", onMessage);
              resolve(message.counts);
            };
            child.on("message", onMessage);
            child.send("count");
          }),
      ),
    ).then((all) => ({
      connections: all.reduce((sum, c) => sum + c.connections, 0),
      requests: all.reduce((sum, c) => sum + c.requests, 0),
      pids: children.map((child) => child.process.pid),
    }));

  const lines = readline.createInterface({ input: process.stdin });
  lines.on("line", async () => console.log(JSON.stringify(await count())));
  lines.on("close", () => {
    for (const child of children) {
      child.removeAllListeners("exit");
      child.disconnect();
    }
  });
}

if (cluster.isPrimary) await runPrimary();
else runWorker();
