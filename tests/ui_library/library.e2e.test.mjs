// The library grid and the details panel in the real window against the standalone fake
// plugin: searching the grid, selecting a card, saving its metadata to WordPress, refreshing
// from the "View and filters" popover, and restoring a trashed attachment from its card menu;
// and every control within reach in a window of the minimum size.

import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Driver } from "../e2e/webdriver.mjs";
import { attachments, auth, call, click, password, startPlugin, type, user } from "../e2e/plugin.mjs";

const cardNames = (driver) =>
  driver.execute(`return [...document.querySelectorAll(".media-card")].map((card) => card.querySelector("[title]").getAttribute("title"))`);

const bodyText = (driver) => driver.execute("return document.body.innerText");

// A plugin seeded with the named files, and the window showing its site with every file
// downloaded: answers the plugin, the driver and a cleanup to call at the end.
async function downloadedSite(siteName, names) {
  const seedDir = mkdtempSync(join(tmpdir(), "ambrel-seed-"));
  const seeds = names.map((name) => {
    writeFileSync(join(seedDir, name), `bytes of ${name}`);
    return join(seedDir, name);
  });
  const plugin = await startPlugin(siteName, seeds);
  const driver = await Driver.start();
  const cleanup = async () => {
    await driver.stop();
    await plugin.stop();
    rmSync(seedDir, { recursive: true, force: true });
  };
  try {
    await driver.waitFor(() => driver.execute("return !!document.querySelector('#app > *')"), "App to mount");
    const site = await call(driver, "connect_site", {
      input: { site_url: plugin.url, username: user, application_password: password, local_root: join(driver.scratch.root, `${siteName} Sync`) },
    });
    await call(driver, "refresh_remote_media", { siteId: site.id });
    await call(driver, "download_pending", { siteId: site.id });
    await driver.execute("location.reload()");
    await driver.waitFor(async () => (await cardNames(driver))?.length === names.length, `${names.length} cards`);
  } catch (error) {
    await cleanup();
    throw error;
  }
  return { plugin, driver, cleanup };
}

test("search, select, save metadata, refresh and restore through the grid and the panel", async () => {
  const { plugin, driver, cleanup } = await downloadedSite("Library Site", ["cat.jpg", "dog.jpg", "notes.pdf"]);
  try {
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
    await cleanup();
  }
});

const hasXdotool = spawnSync("xdotool", ["version"]).status === 0;
const xdotool = (...args) => spawnSync("xdotool", args, { encoding: "utf8" });

// The application's window, as the window manager knows it.
const ambrelWindow = (driver) =>
  driver.waitFor(() => {
    const found = xdotool("search", "--onlyvisible", "--name", "^Ambrel$");
    return found.status === 0 && found.stdout.trim().split("\n")[0];
  }, "the window titled Ambrel");

// A real click on the first card, answered by its details in the panel.
async function clickFirstCard(driver, window) {
  const card = await driver.execute(`
    const rect = document.querySelector(".media-card").getBoundingClientRect();
    return { x: Math.round(rect.left + rect.width / 2), y: Math.round(rect.top + rect.height / 2) };`);
  xdotool("mousemove", "--window", window, String(card.x), String(card.y));
  xdotool("click", "1");
  await driver.waitFor(async () => (await bodyText(driver)).includes("Attachment ID"), "the details of the card");
}

// The buttons shown that the user cannot reach: outside the viewport after scrolling the boxes
// that the user can scroll, covered at their centre, or reachable only by scrolling a box that
// clips its content (which the user cannot scroll). Toasts are left out: they float by design.
const unreachableButtons = (driver) =>
  driver.execute(`
    const clipped = (box, axis) => /hidden|clip/.test(getComputedStyle(box)[axis]);
    const unreachable = [];
    for (const button of document.querySelectorAll("button")) {
      // Only what the user can see and use: not toasts, not buttons laid out but hidden.
      if (button.closest("[data-sonner-toaster]") || button.getClientRects().length === 0) continue;
      if (getComputedStyle(button).visibility !== "visible") continue;
      button.scrollIntoView({ block: "nearest", inline: "nearest" });
      const name = (button.getAttribute("aria-label") || button.textContent).trim() || button.outerHTML.slice(0, 80);
      let forced = false;
      for (let box = button.parentElement; box; box = box.parentElement) {
        if ((box.scrollLeft !== 0 && clipped(box, "overflowX")) || (box.scrollTop !== 0 && clipped(box, "overflowY"))) {
          forced = true;
          box.scrollLeft = 0;
          box.scrollTop = 0;
        }
      }
      const rect = button.getBoundingClientRect();
      const x = rect.left + rect.width / 2, y = rect.top + rect.height / 2;
      const inside = rect.left >= 0 && rect.top >= 0 && rect.right <= innerWidth && rect.bottom <= innerHeight;
      const hit = inside && document.elementFromPoint(x, y);
      if (forced || !inside || !(hit && (hit === button || button.contains(hit)))) unreachable.push(name);
    }
    return unreachable;`);

test("at the minimum window size every button of the frame, the grid and the details panel can be reached", {
  skip: !hasXdotool && "xdotool missing",
}, async () => {
  const { driver, cleanup } = await downloadedSite("Small Window Site", ["harbour-at-dawn-with-a-rather-long-file-name.jpg"]);
  try {
    // The window manager's way: the window itself is resized, and the page sees its new viewport.
    const window = await ambrelWindow(driver);
    xdotool("windowsize", "--sync", window, "1060", "700");
    await driver.waitFor(
      () => driver.execute("return innerWidth === 1060 && innerHeight === 700"),
      "a viewport of 1060 x 700",
    );

    // A real click on the card opens its details in the panel.
    await clickFirstCard(driver, window);

    for (const tab of ["Details", "Meta", "Activity"]) {
      await click(driver, "[role=tab]", tab);
      await driver.waitFor(
        () => driver.execute(`return [...document.querySelectorAll("[role=tab]")].some((t) => t.textContent.trim() === arguments[0] && t.dataset.state === "active")`, [tab]),
        `the ${tab} tab`,
      );
      assert.deepEqual(await unreachableButtons(driver), [], `the ${tab} tab`);
    }
    // The panel's own controls are among those checked.
    const panelButtons = await driver.execute(
      `return [...document.querySelectorAll("aside[aria-label=Details] button")].filter((b) => getComputedStyle(b).visibility === "visible").map((b) => b.getAttribute("aria-label") || b.textContent.trim())`,
    );
    assert.ok(panelButtons.includes("Clear selection") && panelButtons.length > 3, JSON.stringify(panelButtons));
  } finally {
    await cleanup();
  }
});

// Which of the details panel's two layers holds the focused element, if either.
const focusedLayer = (driver) =>
  driver.execute(`
    const layer = document.activeElement?.closest('[data-testid="item-area"], [data-testid="summary-area"]');
    return layer ? layer.dataset.testid : null;`);

test("Tab moves only through the details panel's layer in sight, for one item and after Ctrl+A", {
  skip: !hasXdotool && "xdotool missing",
}, async () => {
  const { driver, cleanup } = await downloadedSite("Tab Order Site", ["first-tab.jpg", "second-tab.jpg"]);
  try {
    const window = await ambrelWindow(driver);
    xdotool("windowactivate", "--sync", window);
    // Tabs through the whole page once (more presses than it has controls), noting each layer met.
    const layersMet = async () => {
      const met = new Set();
      const controls = await driver.execute("return document.querySelectorAll('button, input, textarea, select, a[href], [tabindex]').length");
      for (let i = 0; i < controls + 5; i++) {
        xdotool("key", "--window", window, "Tab");
        met.add(await focusedLayer(driver));
      }
      return met;
    };

    // A real click on a card: its details in sight, the summary hidden.
    await clickFirstCard(driver, window);
    const single = await layersMet();
    assert.ok(single.has("item-area"), "Tab reaches the item's details");
    assert.ok(!single.has("summary-area"), "Tab never lands in the hidden summary");

    // Ctrl+A on the focused card: the summary in sight, the item's details hidden.
    await driver.execute(`document.querySelector(".media-card").focus()`);
    xdotool("key", "--window", window, "ctrl+a");
    await driver.waitFor(async () => (await bodyText(driver)).includes("2 files selected"), "the summary of both files");
    const all = await layersMet();
    assert.ok(all.has("summary-area"), "Tab reaches the summary");
    assert.ok(!all.has("item-area"), "Tab never lands in the hidden details of one item");
  } finally {
    await cleanup();
  }
});

// The open menu's heading and entries, or null while no menu is open.
const openMenu = (driver) =>
  driver.execute(`
    const menu = document.querySelector("[role=menu]");
    if (!menu) return null;
    return {
      heading: menu.querySelector("[data-slot=context-menu-label]")?.textContent.trim() ?? "",
      entries: [...menu.querySelectorAll("[role=menuitem]")].map((entry) => entry.textContent.trim()),
    };`);

// The file name on the card that holds the keyboard focus, or null.
const focusedCardName = (driver) =>
  driver.execute(`return document.activeElement?.closest(".media-card")?.querySelector("[title]").getAttribute("title") ?? null`);

test("Shift+F10 and the Menu key open the focused card's menu; Escape closes it and gives the focus back to the card", {
  skip: !hasXdotool && "xdotool missing",
}, async () => {
  const { driver, cleanup } = await downloadedSite("Menu Key Site", ["first-menu.jpg", "second-menu.jpg", "third-menu.jpg"]);
  try {
    const window = await ambrelWindow(driver);
    xdotool("windowactivate", "--sync", window);
    // A real click on the first card focuses it; each round moves the focus on by the arrow key, so
    // the menu must follow the focus, not the card clicked or the one whose menu was open before.
    await clickFirstCard(driver, window);
    for (const [key, name] of [["shift+F10", "second-menu.jpg"], ["Menu", "third-menu.jpg"]]) {
      xdotool("key", "--window", window, "Right");
      await driver.waitFor(async () => (await focusedCardName(driver)) === name, `the focus on ${name}`);

      xdotool("key", "--window", window, key);
      await driver.waitFor(async () => (await openMenu(driver))?.heading === name, `${key} to open the menu of ${name}`);
      const menu = await openMenu(driver);
      assert.ok(menu.entries.includes("Move to Trash"), `${key}: ${JSON.stringify(menu)}`);
      // As a right click does, the request selects the card it was made on.
      await driver.waitFor(async () => (await bodyText(driver)).includes("Attachment ID"), "the details of the card");
      const selected = await driver.execute(`return [...document.querySelectorAll(".media-card[aria-pressed=true]")].map((card) => card.querySelector("[title]").getAttribute("title"))`);
      assert.deepEqual(selected, [name], key);

      xdotool("key", "--window", window, "Escape");
      await driver.waitFor(async () => (await openMenu(driver)) === null, `Escape to close the menu opened by ${key}`);
      await driver.waitFor(async () => (await focusedCardName(driver)) === name, `the focus back on ${name} after ${key}`);
    }
  } finally {
    await cleanup();
  }
});
