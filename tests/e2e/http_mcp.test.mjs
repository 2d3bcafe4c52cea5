// The MCP endpoint of the HTTP transport, through the official MCP client over
// streamable HTTP: the real binary with --transport http, a store prepared by the
// test (access tokens stored as hashes, Ostrum tokens sealed under the master key),
// and the fake tracker process behind the tool calls.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import crypto from "node:crypto";
import http from "node:http";
import { mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

import { binPath, cleanEnv, unusedLoopbackUrl } from "./helpers.mjs";
import { startTracker, withTimeout } from "./tracker.mjs";
import { hasSqlite, quote, seal, sha256 } from "./store.mjs";

const USER_FIELDS = "id,login,fullName,email,banned";
const ME = `/api/users/me?fields=${USER_FIELDS}`;
const ANN = { id: "1-1", login: "ann", fullName: "Ann Example", email: "ann@example.com", banned: false };

describe("MCP over streamable HTTP", { skip: !hasSqlite() && "the sqlite3 command is not installed" }, () => {
  let dir;
  let dbFile;
  let tracker;
  let server;
  let base;
  let stderr = "";
  const masterKey = crypto.randomBytes(32);
  const users = [
    { id: 1, login: "ann", mcpToken: "mcp-token-ann", ostrumToken: "ostrum-token-ann" },
    { id: 2, login: "bob", mcpToken: "mcp-token-bob", ostrumToken: "ostrum-token-bob" },
  ];

  function sql(statements) {
    execFileSync("sqlite3", [dbFile], { input: `PRAGMA busy_timeout = 5000;\n${statements}\n` });
  }

  async function waitHealthy() {
    for (let i = 0; i < 100; i++) {
      try {
        const response = await fetch(`${base}/healthz`);
        if (response.ok) return;
      } catch {
        // not listening yet
      }
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    throw new Error(`server did not come up:\n${stderr}`);
  }

  async function connect(token) {
    const transport = new StreamableHTTPClientTransport(new URL(`${base}/mcp`), {
      requestInit: { headers: { Authorization: `Bearer ${token}` } },
    });
    const client = new Client({ name: "e2e-http-client", version: "1.0.0" });
    await withTimeout(client.connect(transport), 10000, "connect");
    return { client, transport };
  }

  before(async () => {
    dir = await mkdtemp(path.join(os.tmpdir(), "qn-http-mcp-"));
    dbFile = path.join(dir, "store.db");
    tracker = await startTracker([{ method: "GET", target: ME, body: { $type: "Me", ...ANN } }]);
    const url = new URL(await unusedLoopbackUrl());
    base = `http://127.0.0.1:${url.port}`;
    const env = cleanEnv({
      QUORLAN_BASE_URL: `${tracker.baseUrl}/`,
      QN_MCP_PUBLIC_BASE_URL: `${base}/`,
      QN_MCP_BIND_ADDR: `127.0.0.1:${url.port}`,
      QN_MCP_DATABASE_URL: `sqlite://${dbFile}`,
      QN_MCP_MASTER_KEY: masterKey.toString("base64"),
      QN_MCP_SESSION_KEY: crypto.randomBytes(32).toString("base64"),
      QN_MCP_OSTRUM_ISSUER: "http://127.0.0.1:9",
      QN_MCP_OSTRUM_CLIENT_ID: "e2e",
      NO_COLOR: "1",
    });
    server = spawn(binPath(), ["--transport", "http"], { env, stdio: ["ignore", "ignore", "pipe"] });
    server.stderr.setEncoding("utf8");
    server.stderr.on("data", (chunk) => {
      stderr += chunk;
    });
    await waitHealthy();

    // The server has created and migrated the store; the rows a sign-in would leave.
    const now = Math.floor(Date.now() / 1000);
    let rows = `INSERT INTO oauth_clients (client_id, redirect_uris, created_at) VALUES ('e2e-client', '[]', ${now});\n`;
    for (const user of users) {
      rows +=
        `INSERT INTO users (id, ostrum_user_id, status, created_at) VALUES (${user.id}, ${quote(user.login)}, 'active', ${now});\n` +
        `INSERT INTO access_tokens (token_hash, client_id, user_id, scope, expires_at) VALUES ` +
        `(${quote(sha256(user.mcpToken))}, 'e2e-client', ${user.id}, 'offline_access', ${now + 3600});\n` +
        `INSERT INTO ostrum_tokens (user_id, access_token_enc, updated_at) VALUES ` +
        `(${user.id}, X'${seal(masterKey, user.ostrumToken).toString("hex")}', ${now});\n`;
    }
    sql(rows);
  });

  after(async () => {
    if (server && server.exitCode === null) {
      const exited = new Promise((resolve) => server.once("close", resolve));
      server.kill("SIGTERM");
      try {
        await withTimeout(exited, 10000, "server exit");
      } catch {
        server.kill("SIGKILL");
        await exited;
      }
    }
    await tracker?.stop();
    if (dir) await rm(dir, { recursive: true, force: true });
  });

  test("a request without a token gets the bearer challenge", async () => {
    const response = await fetch(`${base}/mcp`, {
      method: "POST",
      headers: { "Content-Type": "application/json", Accept: "application/json, text/event-stream" },
      body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "initialize", params: {} }),
    });
    assert.equal(response.status, 401);
    assert.equal(
      response.headers.get("www-authenticate"),
      `Bearer resource_metadata="${base}/.well-known/oauth-protected-resource", scope="offline_access", error="invalid_token"`,
    );
    assert.equal(await response.text(), "Unauthorized");

    const wrong = await fetch(`${base}/mcp`, { method: "GET", headers: { Authorization: "Bearer not-issued" } });
    assert.equal(wrong.status, 401);
  });

  test("initialize, tools/list and a tool call that reaches the tracker as the token's user", async () => {
    const { client, transport } = await connect(users[0].mcpToken);
    try {
      assert.match(transport.sessionId, /^[0-9a-f-]{36}$/);
      assert.deepEqual(client.getServerVersion(), { name: "quorlan-mcp", version: "0.2.0" });

      const { tools } = await withTimeout(client.listTools(), 10000, "tools/list");
      assert.equal(tools.length, 33);

      const seen = (await tracker.requests()).length;
      const result = await withTimeout(client.callTool({ name: "get_current_user", arguments: {} }), 15000, "call");
      assert.equal(result.isError, false);
      assert.equal(result.content[0].text, JSON.stringify(ANN, null, 2));
      const requests = (await tracker.requests()).slice(seen);
      assert.deepEqual(requests.map((r) => `${r.method} ${r.target}`), [`GET ${ME}`]);
      const auth = requests[0].headers.Authorization ?? requests[0].headers.authorization;
      assert.equal(auth, `Bearer ${users[0].ostrumToken}`);
    } finally {
      await client.close();
    }
  });

  test("two clients get two sessions, each call acting for its own user", async () => {
    const first = await connect(users[0].mcpToken);
    const second = await connect(users[1].mcpToken);
    try {
      assert.notEqual(first.transport.sessionId, second.transport.sessionId);
      for (const [index, { client }] of [first, second].entries()) {
        const seen = (await tracker.requests()).length;
        await withTimeout(client.callTool({ name: "get_current_user", arguments: {} }), 15000, "call");
        const [request] = (await tracker.requests()).slice(seen);
        const auth = request.headers.Authorization ?? request.headers.authorization;
        assert.equal(auth, `Bearer ${users[index].ostrumToken}`);
      }
    } finally {
      await first.client.close();
      await second.client.close();
    }
  });

  // A raw request (fetch cannot set Host): resolves with {status, headers, body}.
  function raw(method, pathname, headers, body = "") {
    const { port } = new URL(base);
    return new Promise((resolve, reject) => {
      const request = http.request({ host: "127.0.0.1", port, method, path: pathname, headers }, (response) => {
        let text = "";
        response.setEncoding("utf8");
        response.on("data", (chunk) => {
          text += chunk;
          // An event stream stays open: its first event is all we need.
          if (response.headers["content-type"] === "text/event-stream" && text.includes("data: ")) response.destroy();
        });
        response.on("close", () => resolve({ status: response.statusCode, headers: response.headers, body: text }));
      });
      request.on("error", reject);
      request.end(body);
    });
  }

  test("Host and Origin checks, preflight, paths below /mcp and other methods", async () => {
    const initialize = JSON.stringify({
      jsonrpc: "2.0",
      id: 1,
      method: "initialize",
      params: { protocolVersion: "2025-11-25", capabilities: {}, clientInfo: { name: "raw", version: "1" } },
    });
    const headers = {
      Authorization: `Bearer ${users[0].mcpToken}`,
      "Content-Type": "application/json",
      Accept: "application/json, text/event-stream",
    };
    const { port } = new URL(base);
    const cases = [
      { name: "localhost in capitals, any port", path: "/mcp", extra: { Host: "LOCALHOST:3000" }, status: 200 },
      { name: "IPv6 loopback", path: "/mcp", extra: { Host: "[::1]:8080" }, status: 200 },
      { name: "public host on its port", path: "/mcp", extra: { Host: `127.0.0.1:${port}` }, status: 200 },
      { name: "path below /mcp", path: "/mcp/one/two", extra: {}, status: 200 },
      { name: "host of another site", path: "/mcp", extra: { Host: "evil.example" }, status: 403,
        body: "Forbidden: Host header is not allowed" },
      { name: "origin of another site", path: "/mcp", extra: { Origin: "https://evil.example" }, status: 403,
        body: "Forbidden: Origin header is not allowed" },
      { name: "own origin", path: "/mcp", extra: { Origin: base }, status: 200 },
    ];
    for (const c of cases) {
      const response = await raw("POST", c.path, { ...headers, ...c.extra }, initialize);
      assert.equal(response.status, c.status, c.name);
      if (c.body !== undefined) assert.equal(response.body, c.body, c.name);
      if (c.status === 200) {
        assert.equal(response.headers["content-type"], "text/event-stream", c.name);
        assert.match(response.headers["mcp-session-id"], /^[0-9a-f-]{36}$/, c.name);
        assert.match(response.body, /"serverInfo":\{"name":"quorlan-mcp"/, c.name);
      }
    }

    // Without a token the bearer check answers first, whatever the Host.
    const noToken = await raw("POST", "/mcp", { Host: "evil.example", "Content-Type": "application/json" }, initialize);
    assert.equal(noToken.status, 401);

    const preflight = await raw("OPTIONS", "/mcp", {
      Origin: "https://elsewhere.example",
      "Access-Control-Request-Method": "POST",
      "Access-Control-Request-Headers": "authorization,content-type",
    });
    assert.equal(preflight.status, 200);
    assert.equal(preflight.headers["access-control-allow-origin"], "*");

    const put = await raw("PUT", "/mcp", headers, initialize);
    assert.equal(put.status, 405);
    assert.equal(put.headers.allow, "GET, POST, DELETE");
  });

  test("a deleted session is not found afterwards", async () => {
    const { client, transport } = await connect(users[0].mcpToken);
    const sessionId = transport.sessionId;
    await transport.terminateSession();
    await client.close();
    const response = await fetch(`${base}/mcp`, {
      method: "POST",
      headers: {
        Authorization: `Bearer ${users[0].mcpToken}`,
        "Content-Type": "application/json",
        Accept: "application/json, text/event-stream",
        "Mcp-Session-Id": sessionId,
      },
      body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/list" }),
    });
    assert.equal(response.status, 404);
    assert.equal(await response.text(), "Not Found: Session not found");
  });

  // Last: it stops the server. The drain deadline is 10 s; the exit must not wait for it.
  test("SIGTERM with an open event stream ends the stream and exits 0 before the drain deadline", async () => {
    const headers = {
      Authorization: `Bearer ${users[0].mcpToken}`,
      "Content-Type": "application/json",
      Accept: "application/json, text/event-stream",
    };
    const init = await fetch(`${base}/mcp`, {
      method: "POST",
      headers,
      body: JSON.stringify({
        jsonrpc: "2.0",
        id: 1,
        method: "initialize",
        params: { protocolVersion: "2025-11-25", capabilities: {}, clientInfo: { name: "stop", version: "1" } },
      }),
    });
    assert.equal(init.status, 200);
    await init.text();
    const session = { ...headers, "Mcp-Session-Id": init.headers.get("mcp-session-id") };
    const initialized = await fetch(`${base}/mcp`, {
      method: "POST",
      headers: session,
      body: JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" }),
    });
    assert.equal(initialized.status, 202);

    const stream = await fetch(`${base}/mcp`, { method: "GET", headers: { ...session, Accept: "text/event-stream" } });
    assert.equal(stream.status, 200);
    assert.equal(stream.headers.get("content-type"), "text/event-stream");
    const reader = stream.body.getReader();
    const first = await withTimeout(reader.read(), 5000, "the stream's first piece");
    assert.equal(first.done, false);
    const streamEnd = (async () => {
      for (;;) if ((await reader.read()).done) return "ended";
    })().catch((error) => `broken: ${error.message}`);

    const exited = new Promise((resolve) => server.once("exit", (code, signal) => resolve({ code, signal })));
    server.kill("SIGTERM");
    assert.deepEqual(await withTimeout(exited, 8000, "server exit"), { code: 0, signal: null });
    assert.equal(await withTimeout(streamEnd, 2000, "stream end"), "ended");
  });
});
