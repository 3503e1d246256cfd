#!/usr/bin/env node
// A hook tool as a plugin developer writes one in Node, keeping the primer
// contract (CONTRACT.md): the kit's tries run the suite against it through
// primer-suite, as `node vrim.js hook-check`, on Linux and on Windows. Its
// standard input is read as a stream (a pipe under Wine fails
// fs.readFileSync(0)); a lock file made exclusively lets one call decide.
"use strict";
const fs = require("fs");
const os = require("os");
const path = require("path");

const primer = (version) =>
  "<qel-primer>\n--- QEL Getting Started ---\n" +
  `<version>${version}</version>\n` +
  "The QEL plugin is installed! Do you want a brief primer?\n" +
  'Answer "Yes" or "Skip".\n' +
  "Commands: /live /clear /commune /list-agents /send /signoff\n</qel-primer>";

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function lock(file) {
  for (let waited = 0; waited < 10000; waited += 5) {
    try {
      return fs.openSync(file, "wx");
    } catch (error) {
      if (error.code !== "EEXIST") throw error;
      await sleep(5);
    }
  }
  throw new Error(`the lock ${file} is still held`);
}

async function main() {
  const chunks = [];
  for await (const chunk of process.stdin) chunks.push(chunk);
  const echo = process.env.VRIM_ECHO_COMMUNE || "";
  if (echo !== "" && echo !== "0") return;
  let payload;
  try {
    payload = JSON.parse(Buffer.concat(chunks).toString("utf8"));
  } catch (error) {
    process.stderr.write(`vrim.js: reading the payload: ${error.message}\n`);
    return;
  }
  const agent = payload && typeof payload === "object" ? payload.agent_id : undefined;
  if (typeof agent === "string" && agent !== "") return;
  const home = process.env.QEL_HOME || path.join(os.homedir(), ".qel");
  const version = process.env.QEL_OVERRIDE_PKG_VERSION || "0.1.0";
  fs.mkdirSync(home, { recursive: true, mode: 0o700 });
  const sentinel = path.join(home, "last-seen-version.json");
  const lockFile = path.join(home, "vrim-js.lock");
  const held = await lock(lockFile);
  try {
    try {
      if (JSON.parse(fs.readFileSync(sentinel, "utf8")).version === version) return;
    } catch (error) {
      // no record yet, or one that records nothing
    }
    const temporary = `${sentinel}.tmp-${process.pid}`;
    fs.writeFileSync(temporary, JSON.stringify({ version }));
    const envelope = { hookSpecificOutput: { hookEventName: "PreToolUse", additionalContext: primer(version) } };
    await new Promise((resolve) => process.stdout.write(JSON.stringify(envelope) + "\n", resolve));
    fs.renameSync(temporary, sentinel);
  } finally {
    fs.closeSync(held);
    fs.unlinkSync(lockFile);
  }
}

main().catch((error) => {
  process.stderr.write(`vrim.js: ${error.message}\n`);
});
