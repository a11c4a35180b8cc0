// The page's pulses in the real window against the standalone fake plugin: after a restart of
// the page the connected site is selected, the remote pulse pulls the site's file into the sync
// folder, and the local pulse pushes a file dropped into the folder to WordPress, with no click;
// a linked file deleted from the folder is downloaded again or put before the user, as the
// site's setting says.

import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, rmSync, unlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Driver } from "../e2e/webdriver.mjs";
import { attachments, password, sha256, startPlugin, user } from "../e2e/plugin.mjs";

const text = (driver, selector) =>
  driver.execute("const e = document.querySelector(arguments[0]); return e ? e.textContent.trim() : null", [selector]);

// A connected site with a seeded file and another that stays in the folder (a folder holding
// none of the site's files is taken for one put in its place), both downloaded first when
// `synced`, with the given settings; the page restarted so that it starts on that site.
async function startWithSite(settings, { synced }) {
  const seedDir = mkdtempSync(join(tmpdir(), "ambrel-seed-"));
  const seeded = Buffer.from("seeded picture bytes", "latin1");
  writeFileSync(join(seedDir, "seeded.jpg"), seeded);
  writeFileSync(join(seedDir, "other.jpg"), Buffer.from("other picture bytes", "latin1"));
  const plugin = await startPlugin("Pulse Site", [join(seedDir, "seeded.jpg"), join(seedDir, "other.jpg")]);
  const driver = await Driver.start();
  const stop = async () => {
    await driver.stop();
    await plugin.stop();
    rmSync(seedDir, { recursive: true, force: true });
  };
  try {
    await driver.waitFor(() => driver.execute("return !!document.querySelector('#app > *')"), "App to mount");
    const folder = join(driver.scratch.root, "Pulse Sync");
    const connected = await driver.invoke("connect_site", {
      input: { site_url: plugin.url, username: user, application_password: password, local_root: folder },
    });
    assert.equal(connected.ok, true, connected.error);
    const siteId = connected.value.id;
    const saved = await driver.invoke("update_site_settings", {
      siteId,
      input: { local_delete_behavior: "ask", remote_delete_behavior: "ask", remote_refresh_interval_seconds: 300, ...settings },
    });
    assert.equal(saved.ok, true, saved.error);
    if (synced) {
      assert.equal((await driver.invoke("refresh_remote_media", { siteId })).ok, true);
      assert.equal((await driver.invoke("download_pending", { siteId })).ok, true);
      assert.deepEqual(readFileSync(join(folder, "seeded.jpg")), seeded);
      assert.equal(existsSync(join(folder, "other.jpg")), true);
    }
    // The old page shows no site: the title names the site once the new page has started.
    await driver.execute("setTimeout(() => location.reload(), 0)");
    await driver.waitFor(
      async () => (await text(driver, "[data-testid=header-title]").catch(() => null)) === "Pulse Site",
      "the site to be selected",
    );
    return { driver, plugin, folder, seeded, stop };
  } catch (error) {
    await stop();
    throw error;
  }
}

test("a linked file deleted from the folder is downloaded again by itself with download_again", async () => {
  const { driver, folder, seeded, stop } = await startWithSite(
    { auto_sync_mode: "off", local_delete_behavior: "download_again" },
    { synced: true },
  );
  try {
    await driver.waitFor(async () => (await text(driver, "[data-testid=sync-menu-trigger]")) === "Current", "the site to be in step");
    unlinkSync(join(folder, "seeded.jpg"));
    await driver.waitFor(() => existsSync(join(folder, "seeded.jpg")), "the file to come back", 15000);
    await driver.waitFor(() => readFileSync(join(folder, "seeded.jpg")).equals(seeded), "the whole file", 5000);
  } finally {
    await stop();
  }
});

test("with ask, the removed file is put before the user, and Move to Trash trashes its attachment", async () => {
  const { driver, plugin, folder, stop } = await startWithSite(
    { auto_sync_mode: "off", local_delete_behavior: "ask" },
    { synced: true },
  );
  try {
    await driver.waitFor(async () => (await text(driver, "[data-testid=sync-menu-trigger]")) === "Current", "the site to be in step");
    unlinkSync(join(folder, "seeded.jpg"));
    await driver.waitFor(
      () => driver.execute("return document.body.innerText.includes('Local files removed')"),
      "the dialog",
      15000,
    );
    assert.match(await text(driver, "[data-testid=local-deletion-row]"), /seeded\.jpg/);
    await driver.execute(
      "[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Move to Trash').click()",
    );
    await driver.waitFor(
      async () => (await attachments(plugin.url, "trash")).some((item) => item.filename === "seeded.jpg"),
      "the attachment to be in the WordPress trash",
      15000,
    );
    assert.deepEqual((await attachments(plugin.url)).map((item) => item.filename), ["other.jpg"]);
  } finally {
    await stop();
  }
});

test("the pulses pull and push by themselves in the automatic mode push_pull", async () => {
  const { driver, plugin, folder, seeded, stop } = await startWithSite(
    { auto_sync_mode: "push_pull", remote_refresh_interval_seconds: 5 },
    { synced: false },
  );
  try {
    // The remote pulse refreshes and, with automatic pull, downloads the attachment.
    await driver.waitFor(() => existsSync(join(folder, "seeded.jpg")), "the seeded file to be pulled", 20000);
    await driver.waitFor(() => readFileSync(join(folder, "seeded.jpg")).equals(seeded), "the whole seeded file", 5000);

    // The local pulse finds a new file and, with automatic push, uploads it.
    const added = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 7, 7, 7]);
    writeFileSync(join(folder, "added.png"), added);
    const uploaded = await driver.waitFor(
      async () => (await attachments(plugin.url)).find((item) => item.filename === "added.png"),
      "the new file to reach the plugin",
      20000,
    );
    assert.equal(uploaded.hash, sha256(added));

    // Nothing differs any more, and the page says so.
    await driver.waitFor(
      async () => (await text(driver, "[data-testid=sync-menu-trigger]")) === "Current",
      "the sync button to read Current",
      15000,
    );
  } finally {
    await stop();
  }
});
