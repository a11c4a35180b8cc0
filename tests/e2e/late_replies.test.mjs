// Answers that come long after the page asked, in the real window under load: a connection to a
// slow site whose dialog the user cancelled, slow commands of a page that was reloaded since, and
// slow commands whose page waits for them. Each answer comes after the web view's engine has been
// idle long enough to let go of what it made for the message; the window must live through every
// one, every reply must reach the page that still waits for it, and the site is connected once.

import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { availableParallelism } from "node:os";
import { join } from "node:path";
import { Driver } from "./webdriver.mjs";
import {
  appState,
  cancelConnection,
  exited,
  sendSlowCommands,
  slowCommandsRefused,
  startConnection,
  startPlugin,
  whileAlive,
} from "./plugin.mjs";

const statusPath = "/wp-json/ambrel/v1/status";
// Longer than the engine's idle time before it releases what it made for a message (10 s).
const holdMs = 13000;
const rounds = 4;

// Busy processes, one for each two cores, for as long as the test runs.
function startLoad() {
  const workers = Array.from({ length: Math.max(1, Math.floor(availableParallelism() / 2)) }, () =>
    spawn(process.execPath, ["-e", "for (;;) {}"], { stdio: "ignore" }),
  );
  return () => workers.forEach((worker) => worker.kill("SIGKILL"));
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
      await startConnection(driver, plugin.url, folder);
      const refused = [0, 1, 2].map((i) => join(driver.scratch.root, `Refused ${round}-${i}`));
      await driver.execute(sendSlowCommands, [plugin.url, refused]);
      await cancelConnection(driver);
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
        await slowCommandsRefused(driver, holdMs * 4);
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
