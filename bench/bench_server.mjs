// The server over HTTP for the benchmarks: a fresh store in a temporary directory, the
// binary on a loopback port, and signed-in users. By default one user whose bearer token
// is `token`, no tracker; with `trackerUrl`, each user ({id, token, login, ostrum?})
// also has a sealed tracker token (`ostrum`, by default "ostrum-" and the login), so
// tool calls reach that tracker with it. With `addressSpaceKiB`, the server runs under that
// address-space limit (`ulimit -v`), with `descriptors` under that limit on open files
// (`ulimit -n`, the soft and hard limits), each set by a shell that then becomes the
// server, so the pid is the server's. `stop()` ends the server (by its pid, SIGKILL after
// 10 s) and removes the directory.
import { execFileSync, spawn } from "node:child_process";
import crypto from "node:crypto";
import { mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";

import { quote, seal, sha256 } from "../tests/e2e/store.mjs";

const DEFAULT_USERS = [{ id: 1, token: "bench-token", login: "bench" }];

export async function startBenchServer(
  bin,
  prefix,
  { trackerUrl, users = DEFAULT_USERS, addressSpaceKiB, descriptors } = {},
) {
  const dir = await mkdtemp(path.join(os.tmpdir(), prefix));
  const dbFile = path.join(dir, "store.db");
  const port = 20000 + Math.floor(Math.random() * 20000);
  const base = `http://127.0.0.1:${port}`;
  const masterKey = crypto.randomBytes(32);
  const limits = [
    ...(addressSpaceKiB ? [`ulimit -v ${Math.floor(addressSpaceKiB)}`] : []),
    ...(descriptors ? [`ulimit -n ${Math.floor(descriptors)}`] : []),
  ];
  const [command, args] = limits.length
    ? ["bash", ["-c", `${limits.join(" && ")} && exec "$0" "$@"`, bin, "--transport", "http"]]
    : [bin, ["--transport", "http"]];
  const server = spawn(command, args, {
    env: {
      PATH: process.env.PATH,
      QN_MCP_LOG: "",
      QUORLAN_BASE_URL: trackerUrl ? `${trackerUrl}/` : "http://127.0.0.1:9",
      QN_MCP_PUBLIC_BASE_URL: base,
      QN_MCP_BIND_ADDR: `127.0.0.1:${port}`,
      QN_MCP_DATABASE_URL: `sqlite://${dbFile}`,
      QN_MCP_MASTER_KEY: masterKey.toString("base64"),
      QN_MCP_SESSION_KEY: crypto.randomBytes(32).toString("base64"),
      QN_MCP_OSTRUM_ISSUER: "http://127.0.0.1:9",
      QN_MCP_OSTRUM_CLIENT_ID: "bench",
    },
    stdio: ["ignore", "ignore", "inherit"],
  });
  const closed = new Promise((resolve) => server.once("close", resolve));
  const stop = async () => {
    if (server.exitCode === null && server.signalCode === null) server.kill("SIGTERM");
    const timer = setTimeout(() => server.kill("SIGKILL"), 10000);
    await closed;
    clearTimeout(timer);
    await rm(dir, { recursive: true, force: true });
  };

  try {
    for (let i = 0; ; i++) {
      try {
        if ((await fetch(`${base}/healthz`)).ok) break;
      } catch {
        if (i > 150 || server.exitCode !== null) throw new Error("server did not come up");
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
    }
    const now = Math.floor(Date.now() / 1000);
    let sql =
      `PRAGMA busy_timeout = 5000;\n` +
      `INSERT INTO oauth_clients (client_id, redirect_uris, created_at) VALUES ('bench', '[]', ${now});\n`;
    for (const user of users) {
      sql +=
        `INSERT INTO users (id, ostrum_user_id, status, created_at) VALUES (${user.id}, ${quote(user.login)}, 'active', ${now});\n` +
        `INSERT INTO access_tokens (token_hash, client_id, user_id, scope, expires_at) VALUES ` +
        `(${quote(sha256(user.token))}, 'bench', ${user.id}, 'offline_access', ${now + 86400});\n`;
      if (trackerUrl)
        sql +=
          `INSERT INTO ostrum_tokens (user_id, access_token_enc, updated_at) VALUES ` +
          `(${user.id}, X'${seal(masterKey, user.ostrum ?? `ostrum-${user.login}`).toString("hex")}', ${now});\n`;
    }
    execFileSync("sqlite3", [dbFile], { input: sql });
    return { server, base, port, token: users[0].token, stop };
  } catch (error) {
    await stop();
    throw error;
  }
}
