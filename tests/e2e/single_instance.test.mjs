// One process for each data folder: a second launch on the same folder brings the running
// window forward and ends with status 0; a launch on another folder runs beside it. The real
// application under Xvfb, on a session bus of this test's own.

import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { appBinary, scratchHome } from "./webdriver.mjs";

const xdotool = (...args) => spawnSync("xdotool", args, { encoding: "utf8" });
const hasXdotool = xdotool("version").status === 0;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitFor(check, what, ms = 60000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// A private session bus: the processes of this test meet only each other there.
async function startBus() {
  const daemon = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1"], {
    stdio: ["ignore", "pipe", "ignore"],
  });
  let output = "";
  daemon.stdout.on("data", (chunk) => (output += chunk));
  const address = await waitFor(() => output.includes("\n") && output.trim(), "the session bus");
  return { address, stop: () => daemon.kill() };
}

// The visible windows of a process.
const windowsOf = (pid) => xdotool("search", "--onlyvisible", "--pid", String(pid)).stdout.trim().split("\n").filter(Boolean);

function launch(env) {
  const child = spawn(appBinary, [], { env, stdio: ["ignore", "ignore", "pipe"] });
  child.stderrText = "";
  child.stderr.on("data", (chunk) => (child.stderrText += chunk));
  child.exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
  return child;
}

// The process's exit status, or "still running" after `ms`.
const exitWithin = (child, ms) =>
  Promise.race([child.exited, new Promise((resolve) => setTimeout(resolve, ms, "still running").unref())]);

test("a second launch on the same data folder brings the window forward and exits", {
  skip: !hasXdotool && "xdotool missing",
}, async () => {
  const bus = await startBus();
  const scratch = scratchHome();
  const other = scratchHome();
  const running = [];
  try {
    // No accessibility bus: nothing but the application's own name on this bus.
    const env = { ...scratch.env, DBUS_SESSION_BUS_ADDRESS: bus.address, NO_AT_BRIDGE: "1" };
    const first = launch(env);
    running.push(first);
    const [window] = await waitFor(() => windowsOf(first.pid).length && windowsOf(first.pid), "the first window");
    const store = join(scratch.env.XDG_DATA_HOME, "app.ambrel.companion", "ambrel.sqlite3");
    await waitFor(() => existsSync(store), "the first process's store");

    // Hidden, so that bringing it forward shows.
    xdotool("windowunmap", "--sync", window);
    assert.deepEqual(windowsOf(first.pid), []);

    const second = launch(env);
    running.push(second);
    assert.equal(await exitWithin(second, 60000), 0, second.stderrText);
    assert.equal(second.stderrText, "");
    await waitFor(() => windowsOf(first.pid).includes(window), "the first window brought forward");
    assert.equal(first.exitCode, null, "the first process still runs");
    assert.deepEqual(windowsOf(first.pid), [window]);

    // Another data folder is another store: its process runs beside the first on the same bus.
    const beside = launch({ ...other.env, DBUS_SESSION_BUS_ADDRESS: bus.address, NO_AT_BRIDGE: "1" });
    running.push(beside);
    await waitFor(() => windowsOf(beside.pid).length === 1, "the window on the other folder");
    assert.equal(beside.exitCode, null);
    assert.ok(existsSync(join(other.env.XDG_DATA_HOME, "app.ambrel.companion", "ambrel.sqlite3")));

    // Closing the first window still ends it with status 0.
    xdotool("windowfocus", "--sync", window);
    xdotool("key", "ctrl+w");
    assert.equal(await exitWithin(first, 60000), 0, first.stderrText);
  } finally {
    for (const child of running) if (child.exitCode === null && child.signalCode === null) child.kill();
    bus.stop();
    scratch.cleanup();
    other.cleanup();
  }
});
