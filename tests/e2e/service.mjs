// The multi-user HTTP service as a process for the end-to-end tests: the real binary
// with --transport http, a fresh SQLite store, and the fake tracker standing in for
// both the tracker and Ostrum (its token and identity endpoints).
import { spawn, execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { once } from "node:events";
import path from "node:path";

import { binPath, cleanEnv, unusedLoopbackUrl } from "./helpers.mjs";
import { withTimeout } from "./tracker.mjs";

export const USER_FIELDS = "id,login,fullName,email,banned";
export const ANN = { id: "1-1", login: "ann", fullName: "Ann Example", email: "ann@example.test", banned: false };

// Fake tracker fixtures for Ann's sign-in: Ostrum's token exchange and identity
// answers, and the tracker's own answer to "who am I".
export function annFixtures() {
  return [
    {
      method: "POST",
      target: "/api/rest/oauth2/token",
      body: { access_token: "ost-access", token_type: "Bearer", expires_in: 3600, refresh_token: "ost-refresh", scope: "offline_access" },
    },
    {
      method: "GET",
      target: "/api/rest/users/me?fields=id%2Clogin%2Cname%2Cemail",
      body: { id: "ost-ann", login: "ann", name: "Ann Example", email: "ann@example.test" },
    },
    { method: "GET", target: `/api/users/me?fields=${USER_FIELDS}`, body: { $type: "Me", ...ANN } },
  ];
}

const key32 = () => randomBytes(32).toString("base64");

// Starts the service on a free loopback port with its store in `dir`; Ann ("ann") is
// the configured administrator. Resolves once /healthz answers.
export async function startService(tracker, dir) {
  const base = (await unusedLoopbackUrl()).replace(/\/$/, "");
  const dbFile = path.join(dir, "service.db");
  const env = cleanEnv({
    NO_COLOR: "1",
    QUORLAN_BASE_URL: tracker.baseUrl,
    QN_MCP_PUBLIC_BASE_URL: base + "/",
    QN_MCP_BIND_ADDR: base.replace("http://", ""),
    QN_MCP_DATABASE_URL: "sqlite://" + dbFile,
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
    if (child.exitCode !== null || Date.now() > deadline) {
      child.kill("SIGKILL");
      throw new Error(`service did not start: ${stderr}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return {
    base,
    dbFile,
    stderr: () => stderr,
    // Runs SQL statements on the store, beside the running service.
    sql(statements) {
      return execFileSync("sqlite3", [dbFile], { input: `.timeout 5000\n${statements}\n`, encoding: "utf8" });
    },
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
