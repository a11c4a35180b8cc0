// One process for each data folder: a second launch on the same folder brings the running
// window forward and ends with status 0, however the two launches fall in time; a launch on
// another folder runs beside it. Where the
// two never meet on a session bus (none, two of them, the folder reached through a bind mount)
// the second says that the application is already running and ends, leaving the first's store
// and files alone. The real application under Xvfb, on session buses of this test's own.

import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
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
    const [besideWindow] = await waitFor(() => windowsOf(beside.pid).length === 1 && windowsOf(beside.pid),
                                         "the window on the other folder");
    assert.equal(beside.exitCode, null);
    assert.ok(existsSync(join(other.env.XDG_DATA_HOME, "app.ambrel.companion", "ambrel.sqlite3")));
    // A new window takes the focus once shown: it has done so before the keys go to the first.
    await waitFor(() => xdotool("getwindowfocus").stdout.trim() === besideWindow, "the other window focused");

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

// Whether the process is stopped: state "T" in /proc/<pid>/stat, after its name in parentheses.
function stopped(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2).startsWith("T");
  } catch {
    return false;
  }
}

test("of two launches at once, the one that took the store keeps its window even when held up, and the other hands over", {
  skip: !hasXdotool && "xdotool missing",
}, async () => {
  const bus = await startBus();
  const scratch = scratchHome();
  const running = [];
  try {
    const env = { ...scratch.env, DBUS_SESSION_BUS_ADDRESS: bus.address, NO_AT_BRIDGE: "1" };
    for (let round = 1; round <= 10; round++) {
      // The first stops right after it took the store's lock, as a busy machine at login may hold
      // it up there; the second starts meanwhile and finds the store taken and no one on the bus.
      const holder = launch({ ...env, AMBREL_TEST_STOP_AFTER_LOCK: "1" });
      running.push(holder);
      await waitFor(() => stopped(holder.pid) || holder.exitCode !== null, "the first launch held up with the lock");
      const other = launch(env);
      running.push(other);
      await sleep(1500);
      holder.kill("SIGCONT");

      assert.equal(await exitWithin(other, 30000), 0, `round ${round}: the second launch ends. ${other.stderrText}`);
      assert.equal(other.stderrText, "", `round ${round}: the second launch handed over`);
      const [window] = await waitFor(() => windowsOf(holder.pid).length && windowsOf(holder.pid), "the first window");
      assert.equal(holder.exitCode, null, `round ${round}: the first launch still runs. ${holder.stderrText}`);
      assert.deepEqual(windowsOf(holder.pid), [window], `round ${round}: one window`);

      holder.kill("SIGKILL");
      await holder.exited;
    }
  } finally {
    for (const child of running) if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
    await Promise.all(running.map((child) => child.exited));
    bus.stop();
    scratch.cleanup();
  }
});

const sql = (store, statement) => {
  const run = spawnSync("sqlite3", ["-cmd", ".timeout 5000", store, statement], { encoding: "utf8" });
  assert.equal(run.status, 0, run.stderr);
  return run.stdout;
};

// Whether start-up has made the store and migrated it: a new store's version is written by the
// last of its migrations, which the clearing of kept removals follows at once.
const storeReady = (store) => {
  const run = spawnSync("sqlite3", ["-cmd", ".timeout 5000", store, "PRAGMA user_version"], { encoding: "utf8" });
  return run.status === 0 && Number(run.stdout.trim()) >= 2;
};

const mountBind = (source, target) => spawnSync("mount", ["--bind", source, target], { encoding: "utf8" });

// How the second launch reaches the first's store without meeting it on a bus: the environment
// of each, from the scratch folders and two buses of the test. Null: not possible here.
const outOfReach = [
  {
    name: "without a session bus",
    envs: ({ scratch }) => {
      const none = { ...scratch.env, DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(scratch.root, "no-bus")}`, NO_AT_BRIDGE: "1" };
      return [none, none];
    },
  },
  {
    name: "on two session buses",
    envs: ({ scratch, busA, busB }) => [
      { ...scratch.env, DBUS_SESSION_BUS_ADDRESS: busA.address, NO_AT_BRIDGE: "1" },
      { ...scratch.env, DBUS_SESSION_BUS_ADDRESS: busB.address, NO_AT_BRIDGE: "1" },
    ],
  },
  {
    name: "through a bind mount of the data folder on one bus",
    envs: ({ scratch, busA, mounts }) => {
      const view = join(scratch.root, "view");
      mkdirSync(view);
      const made = mountBind(scratch.env.XDG_DATA_HOME, view);
      if (made.status !== 0) return null;
      mounts.push(view);
      return [
        { ...scratch.env, DBUS_SESSION_BUS_ADDRESS: busA.address, NO_AT_BRIDGE: "1" },
        { ...scratch.env, XDG_DATA_HOME: view, DBUS_SESSION_BUS_ADDRESS: busA.address, NO_AT_BRIDGE: "1" },
      ];
    },
  },
];

for (const { name, envs } of outOfReach) {
  test(`a second launch on the same store ${name} says it is already running and leaves the first alone`, {
    skip: !hasXdotool && "xdotool missing",
  }, async (t) => {
    const busA = await startBus();
    const busB = await startBus();
    const scratch = scratchHome();
    const mounts = [];
    const running = [];
    try {
      const pair = envs({ scratch, busA, busB, mounts });
      if (!pair) return t.skip("bind mounts are refused here");
      const [firstEnv, secondEnv] = pair;
      const first = launch(firstEnv);
      running.push(first);
      const [window] = await waitFor(() => windowsOf(first.pid).length && windowsOf(first.pid), "the first window");
      const store = join(scratch.env.XDG_DATA_HOME, "app.ambrel.companion", "ambrel.sqlite3");
      await waitFor(() => existsSync(store) && storeReady(store), "the first store");

      // What the first is in the middle of: a site whose download has its temporary file in the
      // folder, and a removal kept for the page's change counter. A start-up on this store would
      // forget the removal, and its first scan would take the temporary file for a killed run's.
      const folder = join(scratch.root, "sync");
      mkdirSync(folder);
      const partial = join(folder, ".ambrel-0123456789abcdef.part");
      writeFileSync(partial, "half a download");
      sql(store, `INSERT INTO sites (id, name, url, local_root, username, created_at, updated_at)
                  VALUES ('s1', 'Blog', 'http://127.0.0.1:9', '${folder}', 'admin', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');
                  INSERT INTO media_removals (site_id, media_item_id, change_seq) VALUES ('s1', 'gone', 7);`);
      const rowsBefore = sql(store, "SELECT * FROM sites; SELECT * FROM media_removals;");

      const second = launch(secondEnv);
      running.push(second);
      await waitFor(() => second.stderrText.includes("Ambrel is already running.\n") || second.exitCode !== null,
                    "the second launch's message");
      assert.match(second.stderrText, /^Ambrel is already running\.$/m);
      // The same sentence in a dialog of its own; the process ends once it is dismissed.
      const [dialog] = await waitFor(() => windowsOf(second.pid).length && windowsOf(second.pid), "the dialog");
      assert.equal(xdotool("getwindowname", dialog).stdout.trim(), "Ambrel");
      assert.equal(await exitWithin(second, 500), "still running", "the dialog waits for the user");
      xdotool("windowfocus", "--sync", dialog);
      xdotool("key", "Return");
      assert.equal(await exitWithin(second, 60000), 0, second.stderrText);

      assert.equal(first.exitCode, null, "the first process still runs");
      assert.deepEqual(windowsOf(first.pid), [window]);
      assert.equal(readFileSync(partial, "utf8"), "half a download");
      assert.equal(sql(store, "SELECT * FROM sites; SELECT * FROM media_removals;"), rowsBefore);

      // Killed, the first holds nothing: the next launch starts on the store.
      first.kill("SIGKILL");
      await first.exited;
      const next = launch(secondEnv);
      running.push(next);
      await waitFor(() => windowsOf(next.pid).length === 1, "the next launch's window");
      await waitFor(() => sql(store, "SELECT count(*) FROM media_removals") === "0\n", "the next start-up's clean-up");
      assert.equal(next.exitCode, null);
      assert.doesNotMatch(next.stderrText, /already running/);
    } finally {
      for (const child of running) if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
      await Promise.all(running.map((child) => child.exited));
      for (const view of mounts) spawnSync("umount", ["-l", view]);
      busA.stop();
      busB.stop();
      scratch.cleanup();
    }
  });
}
