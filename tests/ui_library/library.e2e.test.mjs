// The library grid and the details panel in the real window against the standalone fake
// plugin: searching the grid, selecting a card, saving its metadata to WordPress, refreshing
// from the "View and filters" popover, and restoring a trashed attachment from its card menu.

import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Driver } from "../e2e/webdriver.mjs";
import { attachments, auth, call, click, password, startPlugin, type, user } from "../e2e/plugin.mjs";

const cardNames = (driver) =>
  driver.execute(`return [...document.querySelectorAll(".media-card")].map((card) => card.querySelector("[title]").getAttribute("title"))`);

const bodyText = (driver) => driver.execute("return document.body.innerText");

test("search, select, save metadata, refresh and restore through the grid and the panel", async () => {
  const seedDir = mkdtempSync(join(tmpdir(), "ambrel-seed-"));
  const seeds = ["cat.jpg", "dog.jpg", "notes.pdf"].map((name) => {
    writeFileSync(join(seedDir, name), `bytes of ${name}`);
    return join(seedDir, name);
  });
  const plugin = await startPlugin("Library Site", seeds);
  const driver = await Driver.start();
  try {
    await driver.waitFor(() => driver.execute("return !!document.querySelector('#app > *')"), "App to mount");
    const site = await call(driver, "connect_site", {
      input: { site_url: plugin.url, username: user, application_password: password, local_root: join(driver.scratch.root, "Library Sync") },
    });
    await call(driver, "refresh_remote_media", { siteId: site.id });
    await call(driver, "download_pending", { siteId: site.id });

    await driver.execute("location.reload()");
    await driver.waitFor(async () => (await cardNames(driver))?.length === 3, "three cards");
    assert.deepEqual(await cardNames(driver), ["cat.jpg", "dog.jpg", "notes.pdf"]);

    // The grid follows the search box.
    await type(driver, "input[type=search]", "  NOTES ");
    await driver.waitFor(async () => (await cardNames(driver)).length === 1, "the search to narrow the grid");
    assert.deepEqual(await cardNames(driver), ["notes.pdf"]);
    await type(driver, "input[type=search]", "");
    await driver.waitFor(async () => (await cardNames(driver)).length === 3, "the search to be cleared");

    // Selecting a card shows its details; the "Meta" tab saves its alt text to WordPress.
    await click(driver, ".media-card", "cat.jpg");
    await driver.waitFor(async () => (await bodyText(driver)).includes("Attachment ID"), "the details of cat.jpg");
    await click(driver, "[role=tab]", "Meta");
    await driver.waitFor(() => driver.execute("return !!document.querySelector('#alt-text')"), "the metadata form");
    await type(driver, "#alt-text", "A sleepy cat");
    await click(driver, "button[type=submit]", "Save Metadata");
    await driver.waitFor(
      async () => (await attachments(plugin.url, "active")).find((item) => item.filename === "cat.jpg")?.alt_text === "A sleepy cat",
      "WordPress to hold the new alt text",
    );
    await driver.waitFor(async () => (await bodyText(driver)).includes("Metadata saved"), "the success toast");

    // WordPress trashes dog.jpg; "Refresh WordPress" in the popover brings it into the trash view.
    const dog = (await attachments(plugin.url, "active")).find((item) => item.filename === "dog.jpg");
    const trashed = await fetch(`${plugin.url}/wp-json/ambrel/v1/media/${dog.id}`, { method: "DELETE", headers: { authorization: auth } });
    assert.ok(trashed.ok, `trashing at the plugin answered ${trashed.status}`);
    await click(driver, "button[aria-label='View and filter controls']");
    await click(driver, "button", "Refresh WordPress");
    await driver.waitFor(async () => (await cardNames(driver)).length === 2, "dog.jpg to leave the library");
    await click(driver, "nav[aria-label=Views] button", "Trash");
    await driver.waitFor(async () => JSON.stringify(await cardNames(driver)) === '["dog.jpg"]', "dog.jpg in the trash view");

    // Its card menu restores it, in WordPress too; the trash view is then empty.
    await driver.execute(
      `document.querySelector(".media-card").dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 300, clientY: 200 }))`,
    );
    await click(driver, "[role=menuitem]", "Restore");
    await driver.waitFor(async () => (await bodyText(driver)).includes("Trash is empty"), "the trash view to empty");
    await driver.waitFor(
      async () => (await attachments(plugin.url, "active")).some((item) => item.id === dog.id),
      "WordPress to hold dog.jpg as active again",
    );
  } finally {
    await driver.stop();
    await plugin.stop();
    rmSync(seedDir, { recursive: true, force: true });
  }
});
