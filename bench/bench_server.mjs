// The server over HTTP for the benchmarks: a fresh store in a temporary directory, the
// binary on a loopback port, and one user whose bearer token is `token`. `stop()` ends
// the server (by its pid) and removes the directory.
import { execFileSync, spawn } from "node:child_process";
import crypto from "node:crypto";
import { mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";

const sha256 = (text) => crypto.createHash("sha256").update(text, "utf8").digest("hex");

export async function startBenchServer(bin, prefix) {
  const dir = await mkdtemp(path.join(os.tmpdir(), prefix));
  const dbFile = path.join(dir, "store.db");
  const port = 20000 + Math.floor(Math.random() * 20000);
  const base = `http://127.0.0.1:${port}`;
  const server = spawn(bin, ["--transport", "http"], {
    env: {
      PATH: process.env.PATH,
      QN_MCP_LOG: "",
      QUORLAN_BASE_URL: "http://127.0.0.1:9",
      QN_MCP_PUBLIC_BASE_URL: base,
      QN_MCP_BIND_ADDR: `127.0.0.1:${port}`,
      QN_MCP_DATABASE_URL: `sqlite://${dbFile}`,
      QN_MCP_MASTER_KEY: crypto.randomBytes(32).toString("base64"),
      QN_MCP_SESSION_KEY: crypto.randomBytes(32).toString("base64"),
      QN_MCP_OSTRUM_ISSUER: "http://127.0.0.1:9",
      QN_MCP_OSTRUM_CLIENT_ID: "bench",
    },
    stdio: ["ignore", "ignore", "inherit"],
  });
  const closed = new Promise((resolve) => server.once("close", resolve));
  const stop = async () => {
    if (server.exitCode === null) server.kill("SIGTERM");
    await closed;
    await rm(dir, { recursive: true, force: true });
  };

  try {
    for (let i = 0; ; i++) {
      try {
        if ((await fetch(`${base}/healthz`)).ok) break;
      } catch {
        if (i > 100) throw new Error("server did not come up");
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
    }
    const token = "bench-token";
    const now = Math.floor(Date.now() / 1000);
    execFileSync("sqlite3", [dbFile], {
      input:
        `INSERT INTO oauth_clients (client_id, redirect_uris, created_at) VALUES ('bench', '[]', ${now});\n` +
        `INSERT INTO users (id, ostrum_user_id, status, created_at) VALUES (1, 'bench', 'active', ${now});\n` +
        `INSERT INTO access_tokens (token_hash, client_id, user_id, scope, expires_at) VALUES ` +
        `('${sha256(token)}', 'bench', 1, NULL, ${now + 3600});\n`,
    });
    return { server, base, token, stop };
  } catch (error) {
    await stop();
    throw error;
  }
}
