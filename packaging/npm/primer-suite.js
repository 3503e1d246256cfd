#!/usr/bin/env node
// primer-suite: runs the primer acceptance suite's program of this platform
// (from the package primer-suite-<platform>-<cpu>, an optional dependency
// chosen by npm for this machine) with the arguments given. It waits for
// that program and ends as it did: with its exit status, or by the same
// signal. While it waits it ignores Ctrl-C and termination signals: a
// terminal sends them to the program too, which cleans up and then ends.
"use strict";

const childProcess = require("child_process");
const path = require("path");

const target = `${process.platform}-${process.arch}`;
const packageName = `primer-suite-${target}`;
const executable = process.platform === "win32" ? "primer-suite.exe" : "primer-suite";

let program;
try {
  program = path.join(path.dirname(require.resolve(`${packageName}/package.json`)), "bin", executable);
} catch (error) {
  process.stderr.write(
    `primer-suite: no package of the suite for this platform (${target}); the suite is built for ` +
      "linux-x64, linux-arm64, darwin-arm64, darwin-x64 and win32-x64, and as archives at the " +
      "project's releases (primer-suite-<version>-<platform>.tar.gz or .zip)\n");
  process.exit(1);
}

const ignored = ["SIGINT", "SIGTERM", "SIGHUP"];
const ignore = () => {};
for (const signal of ignored) process.on(signal, ignore);

const child = childProcess.spawn(program, process.argv.slice(2), { stdio: "inherit" });
child.on("error", (error) => {
  process.stderr.write(`primer-suite: cannot run ${program}: ${error.message}\n`);
  process.exit(127);
});
child.on("exit", (code, signal) => {
  for (const name of ignored) process.removeListener(name, ignore);
  if (signal) {
    process.kill(process.pid, signal);
    return;
  }
  process.exit(code === null ? 1 : code);
});
