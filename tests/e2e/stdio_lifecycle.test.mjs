// Start-up, end of input, signals and the start-up error report.
import { test } from "node:test";
import assert from "node:assert/strict";

import { cleanEnv, RawServer, runToEnd, stdioEnv, unusedLoopbackUrl } from "./helpers.mjs";

const LINE = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z {2}INFO quorlan_mcp: /;

function logLines(stderr) {
  return stderr.split("\n").filter((line) => line.length > 0);
}

test("end of input after the handshake ends normally without the shutdown line", async () => {
  const baseUrl = await unusedLoopbackUrl();
  const server = new RawServer(await stdioEnv({ QUORLAN_BASE_URL: baseUrl, QUORLAN_TOKEN: "" }));
  await server.handshake();
  server.endInput();
  const { code } = await server.exited;
  assert.equal(code, 0);
  const lines = logLines(server.stderr);
  assert.equal(lines.length, 1, server.stderr);
  assert.match(lines[0], LINE);
  assert.ok(lines[0].endsWith(`starting quorlan-mcp on stdio instance=${baseUrl}`), lines[0]);
});

for (const signal of ["SIGTERM", "SIGINT"]) {
  test(`${signal} after the handshake logs the shutdown and exits 0`, async () => {
    const server = new RawServer(await stdioEnv());
    await server.handshake();
    server.send({ jsonrpc: "2.0", id: 1, method: "ping" });
    await server.response(1);
    server.kill(signal);
    const { code, signal: killedBy } = await server.exited;
    assert.equal(killedBy, null);
    assert.equal(code, 0);
    const lines = logLines(server.stderr);
    assert.match(lines.at(-1), LINE);
    assert.ok(lines.at(-1).endsWith("quorlan_mcp: received shutdown signal, exiting"), server.stderr);
  });
}

test("a signal during the handshake keeps its default action", async () => {
  const server = new RawServer(await stdioEnv());
  await server.waitForStderr("starting quorlan-mcp on stdio");
  server.kill("SIGTERM");
  const { signal } = await server.exited;
  assert.equal(signal, "SIGTERM");
});

test("input that ends before initialize fails with the report", async () => {
  const { code, stdout, stderr } = await runToEnd(await stdioEnv());
  assert.equal(code, 1);
  assert.equal(stdout, "");
  assert.ok(stderr.endsWith("Error: connection closed: initialize request\n"), stderr);
});

test("the handshake ends with the initialized notification or with the first other request", async () => {
  const init = { jsonrpc: "2.0", id: 1, method: "initialize", params: { protocolVersion: "2025-11-25", capabilities: {}, clientInfo: { name: "raw", version: "1" } } };

  // Input that ends right after the initialize answer: the handshake did not finish.
  const cut = await runToEnd(await stdioEnv({ QN_MCP_LOG: "" }), { input: JSON.stringify(init) + "\n" });
  assert.equal(cut.code, 1);
  assert.equal(JSON.parse(cut.stdout).id, 1);
  assert.equal(cut.stderr, "Error: connection closed: initialize notification\n");

  // A client that goes straight on with its requests is served.
  const server = new RawServer(await stdioEnv());
  server.send(init);
  server.send({ jsonrpc: "2.0", id: 2, method: "tools/list" });
  const listed = await server.response(2);
  assert.equal(listed.result.tools.length, 33);
  server.endInput();
  assert.equal((await server.exited).code, 0);
});

test("start-up errors", async () => {
  const url = await unusedLoopbackUrl();
  const cases = [
    {
      name: "no tracker variables",
      env: cleanEnv({ NO_COLOR: "1" }),
      report: "Error: QUORLAN_BASE_URL environment variable is required\n\nCaused by:\n    environment variable not found\n",
    },
    {
      name: "base URL without a scheme",
      env: cleanEnv({ QUORLAN_BASE_URL: "tracker.example.com", QUORLAN_TOKEN: "t" }),
      report: "Error: QUORLAN_BASE_URL is not a valid URL: tracker.example.com\n\nCaused by:\n    relative URL without a base\n",
    },
    {
      name: "missing token",
      env: cleanEnv({ QUORLAN_BASE_URL: url }),
      report: "Error: QUORLAN_TOKEN environment variable is required\n\nCaused by:\n    environment variable not found\n",
    },
    {
      name: "unknown transport",
      env: cleanEnv({ QN_MCP_TRANSPORT: " SSE " }),
      report: "Error: unknown transport sse; expected `stdio` or `http`\n",
    },
    {
      name: "option without value",
      env: cleanEnv(),
      args: ["--transport"],
      report: "Error: `--transport` requires a value (`stdio` or `http`)\n",
    },
  ];
  for (const c of cases) {
    const { code, stdout, stderr } = await runToEnd(c.env, { args: c.args ?? [] });
    assert.equal(code, 1, c.name);
    assert.equal(stdout, "", c.name);
    assert.ok(stderr.endsWith(c.report), `${c.name}: ${JSON.stringify(stderr)}`);
    // Nothing is logged before these failures (only the report is written).
    assert.equal(stderr, c.report, c.name);
  }
});

test("log filter and colour settings", async () => {
  // Empty filter: no log line at all, even at start.
  const quiet = await runToEnd(await stdioEnv({ QN_MCP_LOG: "" }));
  assert.equal(quiet.stderr, "Error: connection closed: initialize request\n");

  // Unknown level name: the default filter, silently.
  const fallback = await runToEnd(await stdioEnv({ QN_MCP_LOG: "quorlan_mcp=loud" }));
  assert.match(logLines(fallback.stderr)[0], LINE);

  // Colour on when NO_COLOR is empty, off for any other value.
  const coloured = await runToEnd(await stdioEnv({ NO_COLOR: "" }));
  assert.ok(coloured.stderr.includes("\x1b["), coloured.stderr);
  const plain = await runToEnd(await stdioEnv({ NO_COLOR: "0" }));
  assert.ok(!plain.stderr.includes("\x1b["), plain.stderr);
});

test("standard output carries only MCP messages, whatever the log filter", async () => {
  const server = new RawServer(await stdioEnv({ QN_MCP_LOG: "trace", NO_COLOR: "" }));
  await server.handshake();
  server.send("not json");
  server.send({ jsonrpc: "2.0", id: 2, method: "tools/list" });
  await server.response(2);
  server.endInput();
  assert.equal((await server.exited).code, 0);
  // Every line parsed as a JSON-RPC message (the driver throws otherwise).
  for (const message of server.messages) assert.equal(message.jsonrpc, "2.0");
  assert.equal(server.stdout.split("\n").filter(Boolean).length, server.messages.length);
});
