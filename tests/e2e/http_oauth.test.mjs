// The whole OAuth flow over HTTP against the real binary: registration, the
// authorization request with its Ostrum sign-in detour (a fake Ostrum answers the
// token and identity requests), consent, code, token, an MCP session with the access
// token through the official client, and refresh-token rotation. Browser steps are
// fetch calls that carry the session cookie by hand.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { mkdtemp, rm } from "node:fs/promises";
import { once } from "node:events";
import os from "node:os";
import path from "node:path";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

import { binPath, cleanEnv, unusedLoopbackUrl } from "./helpers.mjs";
import { startTracker, withTimeout } from "./tracker.mjs";

const IDENTITY_TARGET = "/api/rest/users/me?fields=id%2Clogin%2Cname%2Cemail";
const USER_FIELDS = "id,login,fullName,email,banned";
const ANN = { id: "1-1", login: "ann", fullName: "Ann Example", email: "ann@example.test", banned: false };
const CALLBACK = "http://127.0.0.1:9/callback";

function hasSqliteCli() {
  try {
    execFileSync("sqlite3", ["-version"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
}

const b64url = (bytes) => Buffer.from(bytes).toString("base64url");
const key32 = () => randomBytes(32).toString("base64");

// The qn_mcp_session value of a response's Set-Cookie.
function sessionCookie(response) {
  const header = response.headers.get("set-cookie");
  assert.ok(header, "a Set-Cookie header");
  assert.match(header, /; Path=\/; HttpOnly; Secure; SameSite=Lax$/);
  const match = /^qn_mcp_session=([^;]*)/.exec(header);
  assert.ok(match, header);
  return match[1];
}

// The browser session record inside a cookie value (payload before the dot).
const sessionOf = (cookie) => JSON.parse(Buffer.from(cookie.split(".")[0], "base64url").toString("utf8"));

async function startService(tracker, dir) {
  const base = (await unusedLoopbackUrl()).replace(/\/$/, "");
  const env = cleanEnv({
    NO_COLOR: "1",
    QUORLAN_BASE_URL: tracker.baseUrl,
    QN_MCP_PUBLIC_BASE_URL: base + "/",
    QN_MCP_BIND_ADDR: base.replace("http://", ""),
    QN_MCP_DATABASE_URL: "sqlite://" + path.join(dir, "service.db"),
    QN_MCP_MASTER_KEY: key32(),
    QN_MCP_SESSION_KEY: key32(),
    QN_MCP_OSTRUM_ISSUER: tracker.baseUrl + "/",
    QN_MCP_OSTRUM_CLIENT_ID: "qn-mcp",
    QN_MCP_ADMIN_OSTRUM_LOGIN: "ann",
  });
  const child = spawn(binPath(), ["--transport", "http"], { env, stdio: ["ignore", "ignore", "pipe"] });
  let stderr = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (chunk) => (stderr += chunk));
  const exited = once(child, "close");
  const deadline = Date.now() + 15000;
  for (;;) {
    try {
      if ((await fetch(base + "/healthz")).status === 200) break;
    } catch {}
    if (child.exitCode !== null || Date.now() > deadline) throw new Error(`service did not start: ${stderr}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return {
    base,
    stderr: () => stderr,
    async stop() {
      child.kill("SIGTERM");
      try {
        await withTimeout(exited, 10000, "service exit");
      } catch {
        child.kill("SIGKILL");
        await exited;
      }
    },
  };
}

const browser = (url, cookie) =>
  fetch(url, { redirect: "manual", headers: cookie ? { cookie: `qn_mcp_session=${cookie}` } : {} });
const postForm = (url, fields) =>
  fetch(url, {
    method: "POST",
    headers: { "content-type": "application/x-www-form-urlencoded" },
    body: new URLSearchParams(fields).toString(),
  });

test("register, sign in through Ostrum, consent, exchange, use and rotate tokens", { skip: !hasSqliteCli() && "needs the sqlite3 command" }, async () => {
  const tracker = await startTracker([
    {
      method: "POST",
      target: "/api/rest/oauth2/token",
      body: { access_token: "ost-access", token_type: "Bearer", expires_in: 3600, refresh_token: "ost-refresh", scope: "offline_access" },
    },
    { method: "GET", target: IDENTITY_TARGET, body: { id: "ost-ann", login: "ann", name: "Ann Example", email: "ann@example.test" } },
    { method: "GET", target: `/api/users/me?fields=${USER_FIELDS}`, body: { $type: "Me", ...ANN } },
  ]);
  const dir = await mkdtemp(path.join(os.tmpdir(), "qn-http-oauth-"));
  const service = await startService(tracker, dir);
  let mcp;
  try {
    const { base } = service;
    // The store exists once the service answers; admit Ann.
    execFileSync("sqlite3", [
      path.join(dir, "service.db"),
      "INSERT INTO allowlist (ostrum_login_or_email, added_by, created_at) VALUES ('ann', 'e2e', 0)",
    ]);

    // 1. Registration.
    const registered = await fetch(base + "/register", {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ redirect_uris: [CALLBACK], client_name: "E2E <client>" }),
    });
    assert.equal(registered.status, 201);
    const { client_id } = await registered.json();

    // 2. Authorization request from a browser without a session: detour to Ostrum.
    const verifier = b64url(randomBytes(32));
    const challenge = b64url(createHash("sha256").update(verifier).digest());
    const query = new URLSearchParams({
      response_type: "code",
      client_id,
      redirect_uri: CALLBACK,
      code_challenge: challenge,
      code_challenge_method: "S256",
      state: "client state",
      scope: "offline_access",
    }).toString();
    const detour = await browser(`${base}/authorize?${query}`);
    assert.equal(detour.status, 302);
    const ostrumUrl = new URL(detour.headers.get("location"));
    assert.equal(ostrumUrl.origin + ostrumUrl.pathname, tracker.baseUrl + "/api/rest/oauth2/auth");
    assert.equal(ostrumUrl.searchParams.get("redirect_uri"), base + "/oauth/ostrum/callback");
    const pendingCookie = sessionCookie(detour);
    const pending = sessionOf(pendingCookie);
    assert.equal(pending.return_to, `/authorize?${query}`);
    assert.equal(pending.ostrum_state, ostrumUrl.searchParams.get("state"));

    // 3. Ostrum sends the browser back; the service signs it in and returns to /authorize.
    const back = await browser(
      `${base}/oauth/ostrum/callback?code=ostrum-code&state=${encodeURIComponent(pending.ostrum_state)}`,
      pendingCookie,
    );
    assert.equal(back.status, 302, await back.clone().text());
    assert.equal(back.headers.get("location"), `/authorize?${query}`);
    const cookie = sessionCookie(back);
    assert.equal(typeof sessionOf(cookie).user_id, "number");
    const exchange = (await tracker.requests()).find((r) => r.target === "/api/rest/oauth2/token");
    assert.match(exchange.body, new RegExp(`^grant_type=authorization_code&code=ostrum-code&code_verifier=${pending.pkce_verifier}&`));

    // 4. Consent page, then consent.
    const consent = await browser(base + back.headers.get("location"), cookie);
    assert.equal(consent.status, 200);
    const page = await consent.text();
    assert.match(page, /<span class="primary">E2E &lt;client&gt;<\/span> is requesting access/);
    // A crafted link that skips the page issues nothing.
    const crafted = await browser(`${base}/authorize?${query}&consent=granted`, cookie);
    assert.equal(crafted.status, 200);
    // The page's own form, submitted as the browser would.
    const fields = [...page.matchAll(/<input type="hidden" name="([^"]*)" value="([^"]*)">/g)].map(([, name, value]) => [
      name,
      value.replace(/&quot;/g, '"').replace(/&#x27;/g, "'").replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&amp;/g, "&"),
    ]);
    assert.equal(fields.at(-1)[0], "csrf_token");
    const form = new URLSearchParams(fields);
    form.append("consent", "granted");
    const granted = await browser(`${base}/authorize?${form}`, cookie);
    assert.equal(granted.status, 302);
    const redirect = new URL(granted.headers.get("location"));
    assert.equal(redirect.origin + redirect.pathname, CALLBACK);
    assert.equal(redirect.searchParams.get("state"), "client state");
    const code = redirect.searchParams.get("code");
    assert.equal(code.length, 43);

    // 5. Token exchange; the code is single-use.
    const exchangeFields = { grant_type: "authorization_code", code, client_id, code_verifier: verifier, redirect_uri: CALLBACK };
    const tokenAnswer = await postForm(base + "/token", exchangeFields);
    assert.equal(tokenAnswer.status, 200);
    assert.equal(tokenAnswer.headers.get("cache-control"), "no-store");
    assert.equal(tokenAnswer.headers.get("pragma"), "no-cache");
    const pair = await tokenAnswer.json();
    assert.deepEqual(Object.keys(pair), ["access_token", "token_type", "expires_in", "refresh_token", "scope"]);
    assert.equal(pair.token_type, "Bearer");
    assert.equal(pair.expires_in, 3600);
    assert.equal(pair.scope, "offline_access");
    const replay = await postForm(base + "/token", exchangeFields);
    assert.equal(replay.status, 400);
    assert.deepEqual(await replay.json(), { error: "invalid_grant", error_description: "authorization code is expired or already used" });

    // 6. MCP with the access token: the tool reaches the tracker with Ann's Ostrum token.
    mcp = new Client({ name: "e2e-http", version: "1.0.0" });
    await mcp.connect(
      new StreamableHTTPClientTransport(new URL(base + "/mcp"), {
        requestInit: { headers: { authorization: `Bearer ${pair.access_token}` } },
      }),
    );
    const { tools } = await mcp.listTools();
    assert.equal(tools.length, 33);
    const me = await mcp.callTool({ name: "get_current_user", arguments: {} });
    assert.equal(me.isError ?? false, false, JSON.stringify(me));
    assert.deepEqual(JSON.parse(me.content[0].text), ANN);
    const trackerCall = (await tracker.requests()).find((r) => r.target.startsWith("/api/users/me"));
    assert.equal(trackerCall.headers.authorization ?? trackerCall.headers.Authorization, "Bearer ost-access");
    await mcp.close();
    mcp = undefined;

    // 7. Refresh rotation: a new pair without scope; the old refresh token is spent.
    const refreshFields = { grant_type: "refresh_token", refresh_token: pair.refresh_token, client_id };
    const rotated = await postForm(base + "/token", refreshFields);
    assert.equal(rotated.status, 200);
    const second = await rotated.json();
    assert.equal("scope" in second, false);
    assert.notEqual(second.refresh_token, pair.refresh_token);
    const spent = await postForm(base + "/token", refreshFields);
    assert.equal(spent.status, 400);
    assert.deepEqual(await spent.json(), { error: "invalid_grant", error_description: "refresh token is invalid, expired, or revoked" });
    assert.equal((await postForm(base + "/token", { ...refreshFields, refresh_token: second.refresh_token })).status, 200);

    // 8. Ann is the configured administrator: the admin page opens with her session.
    const admin = await browser(base + "/admin", cookie);
    assert.equal(admin.status, 200);
    assert.match(await admin.text(), /Signed in as <span class="primary">Ann Example<\/span>/);
  } finally {
    if (mcp) await mcp.close().catch(() => {});
    await service.stop();
    await tracker.stop();
    await rm(dir, { recursive: true, force: true });
  }
});
