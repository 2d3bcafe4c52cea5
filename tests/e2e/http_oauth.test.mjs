// The whole OAuth flow over HTTP against the real binary: registration, the
// authorization request with its Ostrum sign-in detour (a fake Ostrum answers the
// token and identity requests), consent, code, token, an MCP session with the access
// token through the official client, and refresh-token rotation; then the official
// client's own OAuth provider through the same flow, down to a refresh of an expired
// access token. Browser steps are fetch calls that carry the session cookie by hand
// and submit the consent page's own form.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { UnauthorizedError } from "@modelcontextprotocol/sdk/client/auth.js";

import { ANN, annFixtures, startService } from "./service.mjs";
import { hasSqlite, sha256 } from "./store.mjs";
import { startTracker } from "./tracker.mjs";

const CALLBACK = "http://127.0.0.1:9/callback";

const b64url = (bytes) => Buffer.from(bytes).toString("base64url");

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

const unescapeHtml = (text) =>
  text.replace(/&(amp|lt|gt|quot|#x27|#39);/g, (_, name) => ({ amp: "&", lt: "<", gt: ">", quot: '"', "#x27": "'", "#39": "'" })[name]);

// The consent page's form: its action and its hidden inputs, in page order.
function consentForm(page) {
  const form = /<form method="get" action="([^"]*)">([\s\S]*?)<\/form>/.exec(page);
  assert.ok(form, page);
  const fields = [...form[2].matchAll(/<input type="hidden" name="([^"]*)" value="([^"]*)">/g)].map((m) => [
    unescapeHtml(m[1]),
    unescapeHtml(m[2]),
  ]);
  return { action: unescapeHtml(form[1]), fields };
}

// The person's click on a consent page button: the form's fields and the button's value.
function submitConsent(base, page, decision) {
  const { action, fields } = consentForm(page);
  const query = new URLSearchParams([...fields, ["consent", decision]]).toString();
  return `${base}${action}?${query}`;
}

const browser = (url, cookie) =>
  fetch(url, { redirect: "manual", headers: cookie ? { cookie: `qn_mcp_session=${cookie}` } : {} });

// A browser without a session follows an authorization URL through the Ostrum
// sign-in (the fake Ostrum's page sends it straight back with a code) to the consent
// page; resolves with the signed-in session cookie and the page.
async function signInToConsent(base, authorizationUrl) {
  const detour = await browser(authorizationUrl);
  assert.equal(detour.status, 302, await detour.clone().text());
  const ostrumState = new URL(detour.headers.get("location")).searchParams.get("state");
  const back = await browser(`${base}/oauth/ostrum/callback?code=ostrum-code&state=${encodeURIComponent(ostrumState)}`, sessionCookie(detour));
  assert.equal(back.status, 302, await back.clone().text());
  const cookie = sessionCookie(back);
  const consent = await browser(base + back.headers.get("location"), cookie);
  assert.equal(consent.status, 200);
  return { cookie, page: await consent.text() };
}

const postForm = (url, fields) =>
  fetch(url, {
    method: "POST",
    headers: { "content-type": "application/x-www-form-urlencoded" },
    body: new URLSearchParams(fields).toString(),
  });

test("register, sign in through Ostrum, consent, exchange, use and rotate tokens", { skip: !hasSqlite() && "needs the sqlite3 command" }, async () => {
  const tracker = await startTracker(annFixtures());
  const dir = await mkdtemp(path.join(os.tmpdir(), "qn-http-oauth-"));
  const service = await startService(tracker, dir);
  let mcp;
  try {
    const { base } = service;
    // The store exists once the service answers; admit Ann.
    service.sql("INSERT INTO allowlist (ostrum_login_or_email, added_by, created_at) VALUES ('ann', 'e2e', 0);");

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

    // 4. Consent page: its form repeats the request, then adds what it adds; Ann
    // clicks Authorize.
    const consent = await browser(base + back.headers.get("location"), cookie);
    assert.equal(consent.status, 200);
    const page = await consent.text();
    assert.match(page, /<span class="primary">E2E &lt;client&gt;<\/span> is requesting access/);
    // A crafted link that skips the page issues nothing.
    const crafted = await browser(`${base}/authorize?${query}&consent=granted`, cookie);
    assert.equal(crafted.status, 200);
    const { action, fields } = consentForm(page);
    assert.equal(action, "/authorize");
    assert.deepEqual(fields.slice(0, 7), [...new URLSearchParams(query)]);
    assert.deepEqual(fields.slice(7).map(([name]) => name), ["csrf_token"]);
    const granted = await browser(submitConsent(base, page, "granted"), cookie);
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

    // 7. Refresh rotation: a new pair without scope (no scope member at all); the old
    // refresh token is spent.
    const refreshFields = { grant_type: "refresh_token", refresh_token: pair.refresh_token, client_id };
    const rotated = await postForm(base + "/token", refreshFields);
    assert.equal(rotated.status, 200);
    const second = await rotated.json();
    assert.deepEqual(Object.keys(second), ["access_token", "token_type", "expires_in", "refresh_token"]);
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

// The official client's OAuth provider, kept in memory as a desktop client keeps it;
// the browser it would open is the test, which reads `authorizationUrls`.
class MemoryOAuthProvider {
  constructor(redirectUrl) {
    this.redirectUrl = redirectUrl;
    this.authorizationUrls = [];
    this.savedTokens = [];
  }
  get clientMetadata() {
    return {
      client_name: "SDK e2e client",
      redirect_uris: [this.redirectUrl],
      grant_types: ["authorization_code", "refresh_token"],
      response_types: ["code"],
      token_endpoint_auth_method: "none",
    };
  }
  state() {
    return "sdk state";
  }
  clientInformation() {
    return this.client;
  }
  saveClientInformation(information) {
    this.client = information;
  }
  tokens() {
    return this.savedTokens.at(-1);
  }
  saveTokens(tokens) {
    this.savedTokens.push(tokens);
  }
  redirectToAuthorization(url) {
    this.authorizationUrls.push(url);
  }
  saveCodeVerifier(verifier) {
    this.verifier = verifier;
  }
  codeVerifier() {
    return this.verifier;
  }
}

test("the official client's own OAuth: discovery, registration, PKCE, consent, tool calls, refresh of an expired token", { skip: !hasSqlite() && "needs the sqlite3 command" }, async () => {
  const tracker = await startTracker(annFixtures());
  const dir = await mkdtemp(path.join(os.tmpdir(), "qn-sdk-oauth-"));
  const service = await startService(tracker, dir);
  let mcp;
  try {
    const { base } = service;
    service.sql("INSERT INTO allowlist (ostrum_login_or_email, added_by, created_at) VALUES ('ann', 'e2e', 0);");
    const provider = new MemoryOAuthProvider(CALLBACK);

    // 1. The first connection meets a 401: the client discovers the service, registers
    // itself and sends the person to the authorization endpoint with a PKCE challenge.
    const first = new StreamableHTTPClientTransport(new URL(base + "/mcp"), { authProvider: provider });
    await assert.rejects(new Client({ name: "e2e-sdk-oauth", version: "1.0.0" }).connect(first), UnauthorizedError);
    assert.match(provider.client?.client_id ?? "", /./, "a registered client id");
    assert.equal(provider.authorizationUrls.length, 1);
    const authorization = provider.authorizationUrls[0];
    assert.equal(authorization.origin + authorization.pathname, base + "/authorize");
    const asked = authorization.searchParams;
    assert.equal(asked.get("client_id"), provider.client.client_id);
    assert.equal(asked.get("redirect_uri"), CALLBACK);
    assert.equal(asked.get("code_challenge_method"), "S256");
    assert.equal(asked.get("code_challenge"), b64url(createHash("sha256").update(provider.verifier).digest()));
    assert.equal(asked.get("scope"), "offline_access");
    // The token is asked for this service by name (RFC 8707): the metadata's resource.
    assert.equal(asked.get("resource"), base);

    // 2. The browser signs Ann in, she clicks Authorize, the client gets its code.
    const { cookie, page } = await signInToConsent(base, authorization.href);
    assert.match(page, /<span class="primary">SDK e2e client<\/span> is requesting access/);
    const granted = await browser(submitConsent(base, page, "granted"), cookie);
    assert.equal(granted.status, 302, await granted.clone().text());
    const redirect = new URL(granted.headers.get("location"));
    assert.equal(redirect.origin + redirect.pathname, CALLBACK);
    assert.equal(redirect.searchParams.get("state"), "sdk state");
    await first.finishAuth(redirect.searchParams.get("code"));
    const issued = provider.tokens();
    assert.equal(issued.token_type, "Bearer");
    assert.equal(issued.scope, "offline_access");
    assert.ok(issued.refresh_token);

    // 3. Tool calls with the issued access token.
    mcp = new Client({ name: "e2e-sdk-oauth", version: "1.0.0" });
    await mcp.connect(new StreamableHTTPClientTransport(new URL(base + "/mcp"), { authProvider: provider }));
    assert.equal((await mcp.listTools()).tools.length, 33);
    const me = await mcp.callTool({ name: "get_current_user", arguments: {} });
    assert.equal(me.isError ?? false, false, JSON.stringify(me));
    assert.deepEqual(JSON.parse(me.content[0].text), ANN);

    // 4. The access token expires; the next call meets a 401 and the client refreshes
    // on its own, without a new authorization, then repeats the call.
    const hash = sha256(issued.access_token);
    assert.equal(service.sql(`UPDATE access_tokens SET expires_at = 0 WHERE token_hash = '${hash}'; SELECT changes();`).trim(), "1");
    const again = await mcp.callTool({ name: "get_current_user", arguments: {} }).catch((error) => {
      const answers = provider.authorizationUrls.length - 1;
      assert.fail(`the call after expiry failed (${error.message}); new authorizations asked for: ${answers}`);
    });
    assert.equal(again.isError ?? false, false, JSON.stringify(again));
    assert.deepEqual(JSON.parse(again.content[0].text), ANN);
    assert.equal(provider.authorizationUrls.length, 1);
    assert.equal(provider.savedTokens.length, 2);
    const refreshed = provider.tokens();
    assert.notEqual(refreshed.access_token, issued.access_token);
    assert.notEqual(refreshed.refresh_token, issued.refresh_token);
    assert.equal(refreshed.scope, undefined);

    // 5. Each call reached the tracker with Ann's own Ostrum token.
    const calls = (await tracker.requests()).filter((r) => r.target.startsWith("/api/users/me"));
    assert.equal(calls.length, 2);
    for (const call of calls) assert.equal(call.headers.authorization ?? call.headers.Authorization, "Bearer ost-access");
  } finally {
    if (mcp) await mcp.close().catch(() => {});
    await service.stop();
    await tracker.stop();
    await rm(dir, { recursive: true, force: true });
  }
});
