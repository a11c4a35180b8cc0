// Answers that come long after the page asked, in the real window under load: a connection to a
// slow site whose dialog the user cancelled, slow commands of a page that was reloaded since, and
// slow commands whose page waits for them. Each answer comes after the web view's engine has been
// idle long enough to let go of what it made for the message; the window must live through every
// one, every reply must reach the page that still waits for it, and the site is connected once.

import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { availableParallelism } from "node:os";
import { join } from "node:path";
import { Driver } from "./webdriver.mjs";
import { click, password, startPlugin, type, user } from "./plugin.mjs";

const statusPath = "/wp-json/ambrel/v1/status";
// Longer than the engine's idle time before it releases what it made for a message (10 s).
const holdMs = 13000;
const rounds = 4;

// The page's state record, as the page's components see it; undefined while the page mounts.
const appState = `
  const provides = document.querySelector("#app")?._vnode?.component?.provides ?? {};
  const app = Object.getOwnPropertySymbols(provides)
    .map((key) => provides[key])
    .find((value) => value && typeof value.openConnectDialog === "function");`;

// Slow commands sent by the page, each reply noted in window.__late when it settles: connections
// with a refused password, each refused only after the slow status has answered.
const sendSlowCommands = `
  const [siteUrl, folders] = arguments;
  const late = (window.__late = []);
  for (const folder of folders)
    window.webkit.messageHandlers.ipc
      .postMessage({
        cmd: "connect_site",
        args: { input: { site_url: siteUrl, username: "${user}", application_password: "wrong", local_root: folder } },
      })
      .then(
        () => late.push("answered"),
        (error) => late.push(error instanceof Error ? error.message : "not an error: " + error),
      );`;

// Busy processes, one for each two cores, for as long as the test runs.
function startLoad() {
  const workers = Array.from({ length: Math.max(1, Math.floor(availableParallelism() / 2)) }, () =>
    spawn(process.execPath, ["-e", "for (;;) {}"], { stdio: "ignore" }),
  );
  return () => workers.forEach((worker) => worker.kill("SIGKILL"));
}

const exited = (driver) => existsSync(driver.exitFile) && readFileSync(driver.exitFile, "utf8").trim();

// Waits for a condition of the running application; fails at once, saying so, when it ended
// (the WebDriver's own error then only says that the browser is gone).
async function whileAlive(driver, predicate, what, timeoutMs) {
  const ended = async () => {
    const status = await driver.waitFor(() => exited(driver), "an exit status", 2000).catch(() => false);
    return status !== false && new Error(`the application ended with status ${status} waiting for ${what}`);
  };
  return driver.waitFor(
    async () => {
      if (exited(driver) !== false) throw await ended();
      try {
        return await predicate();
      } catch (error) {
        throw (await ended()) || error;
      }
    },
    what,
    timeoutMs,
  );
}

test("late answers after a cancelled slow connect, a reloaded page and a long wait leave the window alive", async () => {
  const plugin = await startPlugin("Slow Site", [], ["--delay", `${statusPath}=${holdMs}`, "--log-requests"]);
  // The credential checks the plugin has been asked for (one item of the media list).
  const probes = () =>
    plugin.printed().filter((line) => /^GET \/wp-json\/ambrel\/v1\/media\?.*\bper_page=1(&|$)/.test(line)).length;
  const driver = await Driver.start();
  const stopLoad = startLoad();
  try {
    await whileAlive(driver, () => driver.execute("return !!document.querySelector('#app > *')"), "App to mount");
    for (let round = 0; round < rounds; round++) {
      // The page moves on in every other round: reloaded while every answer is on its way.
      const reload = round % 2 === 1;
      const folder = join(driver.scratch.root, `Slow Sync ${round}`);
      const probesBefore = probes();
      await click(driver, "button", "Connect Site");
      await whileAlive(driver, () => driver.execute("return !!document.querySelector('#dialog-site-url')"), "the dialog");
      await type(driver, "#dialog-site-url", plugin.url);
      await type(driver, "#dialog-username", user);
      await type(driver, "#dialog-password", password);
      await driver.execute(`${appState} app.connectForm.local_root = arguments[0];`, [folder]);
      await click(driver, "button[type=submit][form=connect-site-form]", "Connect Site");
      await whileAlive(driver, () => driver.execute(`${appState} return app?.isBusy;`), "the connection to run");
      const refused = [0, 1, 2].map((i) => join(driver.scratch.root, `Refused ${round}-${i}`));
      await driver.execute(sendSlowCommands, [plugin.url, refused]);
      await click(driver, "button", "Cancel");
      await whileAlive(
        driver,
        () => driver.execute("return !document.querySelector('#dialog-site-url')"),
        "the dialog to close",
      );
      if (reload) await driver.execute("setTimeout(() => location.reload(), 0)");

      if (!reload) {
        // Every reply reaches the page that waits for it: the cancelled dialog's connection
        // selects its site, the slow commands settle each with its own answer.
        await whileAlive(
          driver,
          () => driver.execute(`${appState} return app?.sites.length === 1 && app.selectedSiteId === app.sites[0].id;`),
          "the connected site to be selected",
          holdMs * 4,
        );
        const late = await whileAlive(
          driver,
          () => driver.execute("return window.__late.length === 3 && window.__late"),
          "every slow command to settle",
          holdMs * 4,
        );
        for (const message of late) assert.match(message, /^WordPress returned HTTP 401 /);
      } else {
        // The new page's own first calls are answered while the old page's are on their way.
        await whileAlive(driver, () => driver.execute("return !!document.querySelector('#app > *')"), "the new page");
        // Asked nothing meanwhile, the engine lets go of what it made for the old page's messages
        // before their answers come: the four credential checks, then the stored site.
        await whileAlive(driver, () => probes() >= probesBefore + 4, "the credential checks", holdMs * 4);
        await whileAlive(driver, () => existsSync(join(folder, "Trash")), "the site's folders", holdMs * 4);
        await whileAlive(
          driver,
          async () => (await driver.invoke("list_sites", {})).value?.length === 1,
          "the cancelled connection to store its site",
        );
      }
      assert.equal(exited(driver), false, `the application ended in round ${round}`);
      for (const path of refused) assert.equal(existsSync(path), false, path);

      // One site, stored once; then it goes, for the next round to connect it again.
      const sites = await driver.invoke("list_sites", {});
      assert.equal(sites.ok, true, sites.error);
      assert.deepEqual(
        sites.value.map((site) => [site.url, site.local_root]),
        [[plugin.url, folder]],
      );
      const removed = await driver.invoke("remove_site", { siteId: sites.value[0].id });
      assert.equal(removed.ok, true, removed.error);
      await driver.execute("setTimeout(() => location.reload(), 0)");
      await whileAlive(
        driver,
        () => driver.execute(`${appState} return app?.sites.length === 0 && !app.isBusy;`),
        "the page without a site",
      );
    }
    assert.equal(await driver.closeWindowAndWaitForExit(), 0);
  } finally {
    stopLoad();
    await driver.stop();
    await plugin.stop();
  }
});
