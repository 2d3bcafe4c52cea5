// One road through the service in a real browser: Debian's Chromium, headless, driven
// by playwright-core, against the real binary, the fake tracker (standing in for the
// tracker and for Ostrum's token and identity endpoints) and a client's own redirect
// endpoint. A client's authorization link, the Ostrum sign-in round trip, the consent
// page's Authorize button, the code at the client and its exchange; then the admin
// page's buttons, each change read back from the page.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { existsSync } from "node:fs";
import { mkdtemp, rm } from "node:fs/promises";
import { once } from "node:events";
import http from "node:http";
import os from "node:os";
import path from "node:path";

import { chromium } from "playwright-core";

import { annFixtures, startService } from "./service.mjs";
import { hasSqlite } from "./store.mjs";
import { startTracker, withTimeout } from "./tracker.mjs";

const CHROMIUM = "/usr/bin/chromium";
const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// Locally a machine without Chromium skips; CI installs it, so there it must run.
function skipReason() {
  if (!hasSqlite()) return "needs the sqlite3 command";
  if (!existsSync(CHROMIUM) && process.env.CI !== "true") return `needs ${CHROMIUM} (scripts/install-deps installs it)`;
  return false;
}

const exactly = (text) => new RegExp("^" + text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&") + "$");
const b64url = (bytes) => Buffer.from(bytes).toString("base64url");

// The client's redirect endpoint: a page that says it got its answer.
async function startClientCallback() {
  const server = http.createServer((request, response) => {
    response.writeHead(200, { "content-type": "text/html; charset=utf-8" });
    response.end("<!doctype html><title>Client</title><p id=done>Back at the client</p>");
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return {
    url: `http://127.0.0.1:${server.address().port}/callback`,
    async stop() {
      server.closeAllConnections();
      server.close();
      await once(server, "close");
    },
  };
}

// Ostrum's sign-in page in place of the fake tracker's answer to the authorization
// URL (the token and identity requests still go to the fake tracker): Ann, signed in at
// Ostrum, follows one link back to the service's callback with a code and the state.
// Served through the browser's request interception, which, unlike page routes, also
// takes requests that a redirect made.
async function serveOstrumSignIn(context, page, ostrumBase) {
  const cdp = await context.newCDPSession(page);
  cdp.on("Fetch.requestPaused", ({ requestId, request }) => {
    const asked = new URL(request.url);
    const back = new URL(asked.searchParams.get("redirect_uri"));
    back.searchParams.set("code", "ostrum-code");
    back.searchParams.set("state", asked.searchParams.get("state"));
    const href = back.href.replaceAll("&", "&amp;").replaceAll('"', "&quot;");
    const body = `<!doctype html><title>Ostrum</title><a href="${href}">Continue as Ann</a>`;
    cdp
      .send("Fetch.fulfillRequest", {
        requestId,
        responseCode: 200,
        responseHeaders: [{ name: "Content-Type", value: "text/html; charset=utf-8" }],
        body: Buffer.from(body).toString("base64"),
      })
      .catch(() => {}); // the page went away meanwhile
  });
  await cdp.send("Fetch.enable", { patterns: [{ urlPattern: `${ostrumBase}/api/rest/oauth2/auth*`, requestStage: "Request" }] });
}

test("in a browser: authorize a client through Ostrum and consent, then the admin page's actions", { skip: skipReason() }, async () => {
  assert.ok(existsSync(CHROMIUM), `${CHROMIUM} is missing: scripts/install-deps installs it`);
  const tracker = await startTracker(annFixtures());
  const dir = await mkdtemp(path.join(os.tmpdir(), "qn-browser-"));
  const service = await startService(tracker, dir);
  const client = await startClientCallback();
  let browser;
  try {
    const { base } = service;
    service.sql(`
      INSERT INTO allowlist (ostrum_login_or_email, added_by, created_at) VALUES ('ann', 'e2e', 0);
      INSERT INTO users (ostrum_user_id, email, display_name, created_at) VALUES ('ost-bob', 'bob@example.test', 'Bob Example', 0);`);

    const registered = await fetch(base + "/register", {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ redirect_uris: [client.url], client_name: "Browser client" }),
    });
    assert.equal(registered.status, 201);
    const { client_id } = await registered.json();
    const verifier = b64url(randomBytes(32));
    const link = `${base}/authorize?${new URLSearchParams({
      response_type: "code",
      client_id,
      redirect_uri: client.url,
      code_challenge: b64url(createHash("sha256").update(verifier).digest()),
      code_challenge_method: "S256",
      state: "browser state",
    })}`;

    // Playwright makes a fresh profile directory for the browser and removes it after.
    browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS, timeout: 60000 });
    const context = await browser.newContext();
    context.setDefaultTimeout(15000);
    const page = await context.newPage();
    await serveOstrumSignIn(context, page, tracker.baseUrl);

    // The link leads to Ostrum's sign-in, and from there to the consent page.
    await page.goto(link);
    assert.equal(new URL(page.url()).origin, tracker.baseUrl);
    await page.getByRole("link", { name: "Continue as Ann" }).click();
    await page.getByRole("heading", { name: "Authorize access" }).waitFor();
    assert.equal(new URL(page.url()).pathname, "/authorize");
    assert.match(await page.locator(".card").innerText(), /Browser client is requesting access/);
    const [cookie] = await context.cookies(base);
    assert.equal(cookie?.name, "qn_mcp_session");
    assert.equal(cookie.secure, true);

    // Authorize: the client's redirect endpoint gets the code and its state back.
    await page.getByRole("button", { name: "Authorize" }).click();
    await page.waitForURL((url) => url.href.startsWith(client.url));
    await page.locator("#done").waitFor();
    const answer = new URL(page.url());
    assert.equal(answer.searchParams.get("state"), "browser state");
    const code = answer.searchParams.get("code");
    assert.match(code ?? "", /^[A-Za-z0-9_-]{43}$/);
    const token = await fetch(base + "/token", {
      method: "POST",
      headers: { "content-type": "application/x-www-form-urlencoded" },
      body: new URLSearchParams({ grant_type: "authorization_code", code, client_id, code_verifier: verifier, redirect_uri: client.url }),
    });
    assert.equal(token.status, 200);
    assert.equal((await token.json()).token_type, "Bearer");

    // The admin page, by its buttons: each one posts its form and the page comes back
    // with the change.
    await page.goto(base + "/admin");
    await page.getByText("Signed in as Ann Example").waitFor();
    const submit = async (button) => {
      const reloaded = page.waitForEvent("load");
      await button.click();
      await reloaded;
      assert.equal(page.url(), base + "/admin");
    };
    // The table row whose <code> cell holds exactly `text`.
    const row = (text) => page.locator("tr", { has: page.locator("code", { hasText: exactly(text) }) });

    await page.getByPlaceholder("ostrum login or email").fill("carol@example.test");
    await submit(page.getByRole("button", { name: "Add", exact: true }));
    assert.match(await row("carol@example.test").innerText(), /^carol@example\.test\s+Ann Example/);

    await submit(row("carol@example.test").getByRole("button", { name: "Remove" }));
    assert.equal(await row("carol@example.test").count(), 0);
    assert.equal(await row("ann").count(), 1);

    await page.getByPlaceholder("key").fill("greeting");
    await page.getByPlaceholder("value").fill("Hello, team");
    await submit(page.getByRole("button", { name: "Set", exact: true }));
    assert.match(await row("greeting").innerText(), /^greeting\s+Hello, team$/);

    await submit(row("ost-bob").getByRole("button", { name: "Disable & revoke" }));
    assert.match(await row("ost-bob").innerText(), /^ost-bob\s+bob@example\.test\s+Bob Example\s+no\s+disabled\s+0\s+disabled$/);
    assert.equal(await row("ost-bob").getByRole("button").count(), 0);
    assert.match(await row("ost-ann").innerText(), /^ost-ann\s+ann@example\.test\s+Ann Example\s+yes\s+active\s+1\s+Disable & revoke$/);
  } finally {
    if (browser) await withTimeout(browser.close(), 15000, "browser close").catch(() => {});
    await client.stop();
    await service.stop();
    await tracker.stop();
    await rm(dir, { recursive: true, force: true });
  }
});
