// The fake tracker as its own process (tests/fakes/main/fake_tracker_main.cpp):
// answers from fixtures matched by method and raw target, logs every request.
import { spawn } from "node:child_process";
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { once } from "node:events";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

function trackerBin() {
  const bin = process.env.QN_FAKE_TRACKER_BIN;
  if (!bin) throw new Error("QN_FAKE_TRACKER_BIN must name the fake-tracker binary");
  return bin;
}

// Resolves with `promise`, or rejects after `ms` with `what` in the message.
export function withTimeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// Starts a fake tracker answering from `fixtures` (an array of {method, target,
// status?, body?, contentType?, headers?}). `stop()` ends it and removes its files.
export async function startTracker(fixtures) {
  const dir = await mkdtemp(path.join(os.tmpdir(), "qn-fake-tracker-"));
  const fixturesFile = path.join(dir, "fixtures.json");
  const logFile = path.join(dir, "requests.jsonl");
  await writeFile(fixturesFile, JSON.stringify(fixtures));
  const child = spawn(trackerBin(), [fixturesFile, logFile], { stdio: ["pipe", "pipe", "inherit"] });
  const exited = once(child, "close");
  let stopped = false;

  async function stop() {
    if (stopped) return;
    stopped = true;
    child.stdin.end();
    try {
      await withTimeout(exited, 5000, "fake tracker exit");
    } catch {
      child.kill("SIGKILL");
      await exited;
    }
    await rm(dir, { recursive: true, force: true });
  }

  let baseUrl;
  try {
    const lines = readline.createInterface({ input: child.stdout });
    [baseUrl] = await withTimeout(once(lines, "line"), 10000, "fake tracker start");
  } catch (error) {
    await stop();
    throw error;
  }

  return {
    baseUrl,
    // Every request received so far, oldest first: {method, target, headers, body}.
    async requests() {
      let text = "";
      try {
        text = await readFile(logFile, "utf8");
      } catch {
        return [];
      }
      return text
        .split("\n")
        .filter((line) => line !== "")
        .map((line) => JSON.parse(line));
    },
    stop,
  };
}
