// The MCP surface over stdio, seen by the official client and by raw lines.
import { test } from "node:test";
import assert from "node:assert/strict";

import { McpError } from "@modelcontextprotocol/sdk/types.js";

import { connectClient, RawServer, stdioEnv } from "./helpers.mjs";

const INSTRUCTIONS =
  "Quorlan MCP server. Tools to search and manage issues (get/create/update/delete, apply commands to change " +
  "state/assignee/priority/tags, activity history, custom fields, attachments (list/upload/download/delete), " +
  "link types), comments, time-tracking work items, projects (states, VCS), knowledge base articles, agile " +
  "boards and sprints, and users. Configured via QUORLAN_BASE_URL and QUORLAN_TOKEN.";

test("the official client connects and gets the server info and the default answers", async () => {
  const { client } = await connectClient(await stdioEnv());
  try {
    assert.deepEqual(client.getServerVersion(), { name: "quorlan-mcp", version: "0.2.0" });
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });
    assert.equal(client.getInstructions(), INSTRUCTIONS);

    assert.deepEqual(await client.ping(), {});
    assert.deepEqual(await client.listPrompts(), { prompts: [] });
    assert.deepEqual(await client.listResources(), { resources: [] });
    assert.deepEqual(await client.listResourceTemplates(), { resourceTemplates: [] });
    assert.deepEqual(
      await client.complete({ ref: { type: "ref/prompt", name: "x" }, argument: { name: "a", value: "b" } }),
      { completion: { values: [] } },
    );

    const refused = [
      ["logging/setLevel", () => client.setLoggingLevel("info")],
      ["prompts/get", () => client.getPrompt({ name: "x" })],
      ["resources/read", () => client.readResource({ uri: "file:///x" })],
      ["resources/subscribe", () => client.subscribeResource({ uri: "file:///x" })],
    ];
    for (const [method, call] of refused) {
      await assert.rejects(call, (error) => {
        assert.ok(error instanceof McpError, `${method}: ${error}`);
        assert.equal(error.code, -32601);
        assert.match(error.message, new RegExp(`${method.replace("/", "\\/")}$`));
        return true;
      });
    }
  } finally {
    await client.close();
  }
});

test("raw initialize answers exactly, negotiating the protocol version", async () => {
  for (const [requested, answered] of [
    ["2025-06-18", "2025-06-18"],
    ["2099-01-01", "2025-11-25"],
  ]) {
    const server = new RawServer(await stdioEnv());
    const answer = await server.handshake(requested);
    assert.deepEqual(answer, {
      jsonrpc: "2.0",
      id: "init",
      result: {
        protocolVersion: answered,
        capabilities: { tools: {} },
        serverInfo: { name: "quorlan-mcp", version: "0.2.0" },
        instructions: INSTRUCTIONS,
      },
    });
    server.endInput();
    assert.equal((await server.exited).code, 0);
  }
});

test("unknown methods, bad lines and notifications; the session goes on", async () => {
  const server = new RawServer(await stdioEnv());
  server.send({ jsonrpc: "2.0", id: 0, method: "ping" }); // answered before initialize
  assert.deepEqual(await server.response(0), { jsonrpc: "2.0", id: 0, result: {} });
  await server.handshake();

  const methods = ["tasks/get", "tasks/list", "tasks/result", "tasks/cancel", "resources/unsubscribe", "no/such-Method"];
  methods.forEach((method, i) => server.send({ jsonrpc: "2.0", id: 100 + i, method, params: {} }));
  for (const [i, method] of methods.entries()) {
    assert.deepEqual(await server.response(100 + i), {
      jsonrpc: "2.0",
      id: 100 + i,
      error: { code: -32601, message: method },
    });
  }

  server.send("{ this is not json");
  const parseError = await server.waitFor((m) => m.error?.code === -32700);
  assert.equal(parseError.id, null);

  server.send({ jsonrpc: "2.0", method: "notifications/roots/list_changed" });
  server.send({ jsonrpc: "2.0", id: "after", method: "ping" });
  assert.deepEqual(await server.response("after"), { jsonrpc: "2.0", id: "after", result: {} });

  // The notification got no answer: one message per request, plus the parse error.
  assert.deepEqual(
    server.messages.map((m) => m.id).sort((a, b) => String(a).localeCompare(String(b))),
    [0, 100, 101, 102, 103, 104, 105, "after", "init", null].sort((a, b) => String(a).localeCompare(String(b))),
  );

  server.endInput();
  assert.equal((await server.exited).code, 0);
});
