// Thousands of the page's own calls in one life of the window, against the standalone fake
// plugin: replies from a few bytes to several megabytes (a site of 5 items, one of 10,000), in
// bursts of calls at once, with pauses longer than the web view's engine stays idle before it lets
// go of what it holds, a page reloaded while its calls are on their way and the slow connection
// the user cancelled. The window lives through all of it, every call the page still waits for
// settles with its own answer or its message, and closing the window ends the process with 0.

import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Driver } from "./webdriver.mjs";
import {
  appState,
  call,
  cancelConnection,
  endedError,
  exited,
  password,
  sendSlowCommands,
  slowCommandsRefused,
  startConnection,
  startPlugin,
  user,
  whileAlive,
} from "./plugin.mjs";

const bigCount = 10000;
// Longer than the engine's idle time before it lets go of what it made for the page's messages.
const pauseMs = 16000;
const statusPath = "/wp-json/ambrel/v1/status";

// In the page: a burst of `waves` waves of calls sent at once, each wave `perWave` calls of every
// kind in turn beside `wholeLists` calls for the large site's whole list. Every call is checked
// against its expected answer; answers how many were sent and settled and the first mismatches.
const burst = `
  const [big, small, bigIds, smallIds, waves, perWave, wholeLists, done] = arguments;
  const ipc = window.webkit.messageHandlers.ipc;
  const bigList = bigIds.split(",");
  const ids = (items) => items.map((item) => item.id).join(",");
  const part = (limit) => ({
    cmd: "list_media",
    args: { siteId: big, since: 0, limit },
    ok: (v) => v.changed.length === limit && ids(v.changed) === bigList.slice(0, limit).join(","),
  });
  const kinds = [
    { cmd: "list_sites", args: {}, ok: (v) => [big, small].every((id) => v.some((site) => site.id === id)) },
    { cmd: "list_media", args: { siteId: small }, ok: (v) => ids(v) === smallIds },
    part(5),
    part(60),
    part(700),
    { cmd: "list_events", args: { siteId: small, perPage: 2 }, ok: (v) => v.page === 1 && v.per_page === 2 },
    { cmd: "get_site_settings", args: { siteId: small }, ok: (v) => v.site_id === small },
    { cmd: "no_such_command", args: {}, error: "Command no_such_command not found" },
    {
      cmd: "list_media",
      args: { siteId: 7 },
      error: "invalid args \`siteId\` for command \`list_media\`: invalid type: integer \`7\`, expected a string",
    },
    { cmd: "shell:event.listen", args: { event: "drag-drop" }, ok: (v) => Number.isInteger(v) },
  ];
  const whole = { cmd: "list_media", args: { siteId: big }, ok: (v) => v.length === bigList.length && ids(v) === bigIds };
  let sent = 0, settled = 0, wholeAnswers = 0;
  const wrong = [];
  const send = (kind) => {
    sent++;
    return ipc.postMessage({ cmd: kind.cmd, args: kind.args }).then(
      (value) => {
        settled++;
        if (kind === whole) wholeAnswers++;
        if (kind.error !== undefined || !kind.ok(value))
          wrong.push(kind.cmd + " " + JSON.stringify(kind.args) + " answered " + JSON.stringify(value).slice(0, 200));
      },
      (error) => {
        settled++;
        if (!(error instanceof Error) || error.message !== kind.error)
          wrong.push(kind.cmd + " " + JSON.stringify(kind.args) + " failed: " + (error && error.message));
      });
  };
  (async () => {
    for (let wave = 0; wave < waves; wave++) {
      const calls = [];
      for (let i = 0; i < wholeLists; i++) calls.push(send(whole));
      for (let i = 0; i < perWave; i++) calls.push(send(kinds[(wave + i) % kinds.length]));
      await Promise.all(calls);
    }
    done({ sent, settled, wholeLists: wholeAnswers, wrong: wrong.slice(0, 5), wrongCount: wrong.length });
  })();`;

test("thousands of calls of every size, bursts, long pauses, reloads and a cancelled slow connection", async () => {
  const seeds = mkdtempSync(join(tmpdir(), "ambrel-seed-"));
  const bigSeeds = join(seeds, "big");
  const smallSeeds = join(seeds, "small");
  mkdirSync(bigSeeds);
  mkdirSync(smallSeeds);
  for (let i = 0; i < bigCount; i++) writeFileSync(join(bigSeeds, `photo-${String(i).padStart(5, "0")}.jpg`), `bytes ${i}`);
  for (let i = 0; i < 5; i++) writeFileSync(join(smallSeeds, `small-${i}.png`), `small ${i}`);
  const bigPlugin = await startPlugin("Large Site", [], ["--seed-dir", bigSeeds]);
  const smallPlugin = await startPlugin("Small Site", [], ["--seed-dir", smallSeeds]);
  const slowPlugin = await startPlugin("Slow Site", [], ["--delay", `${statusPath}=${pauseMs}`]);
  const driver = await Driver.start();
  try {
    await driver.command("POST", "/timeouts", { script: 240000 });
    const mounted = () => whileAlive(driver, () => driver.execute("return !!document.querySelector('#app > *')"), "the page");
    await mounted();
    const connect = (plugin, name) =>
      call(driver, "connect_site", {
        input: { site_url: plugin.url, username: user, application_password: password, local_root: join(driver.scratch.root, name) },
      });
    const small = await connect(smallPlugin, "Small Sync");
    const big = await connect(bigPlugin, "Large Sync");
    const smallIds = (await call(driver, "refresh_remote_media", { siteId: small.id })).map((item) => item.id);
    const bigIds = (await call(driver, "refresh_remote_media", { siteId: big.id })).map((item) => item.id);
    assert.equal(smallIds.length, 5);
    assert.equal(bigIds.length, bigCount);

    let calls = 0;
    const runBurst = async (what, waves, perWave, wholeLists) => {
      const result = await driver
        .executeAsync(burst, [big.id, small.id, bigIds.join(","), smallIds.join(","), waves, perWave, wholeLists])
        .catch(async (error) => {
          throw (await endedError(driver, `in ${what}`)) || error;
        });
      assert.equal(exited(driver), false, `the application ended in ${what}`);
      assert.deepEqual(result.wrong, [], `${what}: ${result.wrongCount} calls answered wrongly`);
      assert.equal(result.settled, result.sent, what);
      assert.equal(result.wholeLists, waves * wholeLists, what);
      calls += result.sent;
    };
    const pause = async () => {
      await new Promise((resolve) => setTimeout(resolve, pauseMs));
      assert.equal(exited(driver), false, "the application ended in a pause");
    };

    // Many small answers at once, the whole large list beside them, then five whole lists at once.
    await runBurst("the first burst", 12, 50, 1);
    await runBurst("five whole lists at once", 1, 10, 5);

    // The user connects the slow site and cancels; the page's own slow calls wait meanwhile.
    const slowFolder = join(driver.scratch.root, "Slow Sync");
    await startConnection(driver, slowPlugin.url, slowFolder);
    const refused = [0, 1, 2].map((i) => join(driver.scratch.root, `Refused ${i}`));
    await driver.execute(sendSlowCommands, [slowPlugin.url, refused]);
    await cancelConnection(driver);
    await pause();
    await runBurst("the burst after the pause", 12, 50, 1);
    await slowCommandsRefused(driver, pauseMs * 3);
    await whileAlive(
      driver,
      () => driver.execute(`${appState} return app?.sites.filter((site) => site.url === arguments[0]).length === 1;`, [slowPlugin.url]),
      "the cancelled connection's site",
      pauseMs * 3,
    );

    // Reloads while calls of every size, and slow ones, are on their way; the new page calls at once.
    for (let reload = 0; reload < 2; reload++) {
      await driver.execute(
        `${sendSlowCommands}
         window.__old = true;
         for (let i = 0; i < 4; i++) window.webkit.messageHandlers.ipc.postMessage({ cmd: "list_media", args: { siteId: arguments[2] } });
         for (let i = 0; i < 100; i++) window.webkit.messageHandlers.ipc.postMessage({ cmd: "list_sites", args: {} });
         setTimeout(() => location.reload(), 30);`,
        [slowPlugin.url, refused, big.id],
      );
      calls += 107;
      await whileAlive(
        driver,
        () => driver.execute("return !window.__old && !!document.querySelector('#app > *')"),
        "the reloaded page",
      );
      await runBurst(`the burst after reload ${reload + 1}`, 4, 50, 1);
    }
    await pause();
    await runBurst("the last burst", 12, 50, 1);

    assert.ok(calls >= 2000, `${calls} calls`);
    const sites = await call(driver, "list_sites", {});
    assert.deepEqual(sites.map((site) => site.url).sort(), [bigPlugin.url, smallPlugin.url, slowPlugin.url].sort());
    assert.equal(await driver.closeWindowAndWaitForExit(), 0);
  } finally {
    await driver.stop();
    await Promise.all([bigPlugin.stop(), smallPlugin.stop(), slowPlugin.stop()]);
    rmSync(seeds, { recursive: true, force: true });
  }
});
