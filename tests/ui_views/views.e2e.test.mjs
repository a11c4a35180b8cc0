// The window frame and its views in the real window against the standalone fake plugin: a
// refused connection in the connect dialog, the sidebar and header of a connected site, the
// activity log with its search, and saving the site settings through the form.

import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Driver } from "../e2e/webdriver.mjs";
import { call, click, password, startPlugin, type, user } from "../e2e/plugin.mjs";

const text = (driver, selector) =>
  driver.execute(`return document.querySelector(arguments[0])?.innerText.trim() ?? null`, [selector]);

const waitForText = (driver, selector, expected) =>
  driver.waitFor(async () => (await text(driver, selector)) === expected, `${selector} to read "${expected}"`);

const bodyHas = (driver, words) =>
  driver.waitFor(async () => (await driver.execute("return document.body.innerText")).includes(words), `"${words}"`);

test("connect refusal, frame texts, activity search and site settings through the window", async () => {
  const plugin = await startPlugin("garden Stories");
  const driver = await Driver.start();
  try {
    await driver.waitFor(() => driver.execute("return !!document.querySelector('#app > *')"), "App to mount");

    // Without a site: the placeholders and the connect card, whose button opens the dialog.
    await waitForText(driver, "[data-testid=header-title]", "No site selected");
    assert.equal(await text(driver, "[data-testid=switcher-name]"), "No website selected");
    await click(driver, "button", "Connect Site");
    await driver.waitFor(() => driver.execute("return !!document.getElementById('dialog-site-url')"), "the dialog");

    // The page's own validation keeps an address without a scheme from being sent.
    await type(driver, "#dialog-site-url", "example.com");
    await type(driver, "#dialog-username", user);
    await type(driver, "#dialog-password", password);
    await click(driver, "button[form='connect-site-form']");
    assert.equal(await driver.execute("return document.getElementById('dialog-site-url').validity.valid"), false);

    // An empty folder reaches the core, which refuses it; the dialog keeps every value.
    await type(driver, "#dialog-site-url", plugin.url);
    await click(driver, "button[form='connect-site-form']");
    await bodyHas(driver, "Choose a local sync folder first.");
    assert.equal(await driver.execute("return document.getElementById('dialog-password').value"), password);
    assert.equal(await call(driver, "list_sites", {}).then((sites) => sites.length), 0);

    // A connected site with four new files in its folder, scanned: the frame shows it at start.
    const folder = join(driver.scratch.root, "Garden Sync");
    const site = await call(driver, "connect_site", {
      input: { site_url: plugin.url, username: user, application_password: password, local_root: folder },
    });
    mkdirSync(folder, { recursive: true });
    for (const name of ["rose.jpg", "tulip.jpg", "fern.png", "moss.png"]) writeFileSync(join(folder, name), `bytes ${name}`);
    await call(driver, "scan_local_folder", { siteId: site.id });
    // No automatic push: the log keeps just the four additions.
    await call(driver, "update_site_settings", {
      siteId: site.id,
      input: { auto_sync_mode: "off", local_delete_behavior: "ask", remote_delete_behavior: "ask", remote_refresh_interval_seconds: 10 },
    });
    await driver.execute("location.reload()");
    await waitForText(driver, "[data-testid=header-title]", "garden Stories");
    assert.equal(await text(driver, "[data-testid=switcher-name]"), "garden Stories");
    assert.equal(await text(driver, "[data-testid=sync-folder]"), folder);
    assert.match(await text(driver, "[data-testid=account-trigger]"), /^E\s+editor\s+127\.0\.0\.1:\d+$/);

    // The activity log: four additions, narrowed by the search to one.
    await click(driver, "nav[aria-label=Views] button", "Recent Changes");
    await waitForText(driver, "[data-testid=header-title]", "Recent Changes");
    await waitForText(driver, "[data-testid=event-range]", "1-4 of 4");
    assert.equal(await driver.execute("return document.querySelectorAll('article').length"), 4);
    await type(driver, "input[aria-label='Search changes']", "tulip");
    await waitForText(driver, "[data-testid=event-range]", "1-1 of 1");
    assert.match(await text(driver, "article"), /^Added locally\s+Local\s+Added tulip\.jpg/);
    await type(driver, "input[aria-label='Search changes']", "nothing like it");
    await bodyHas(driver, "No changes match these filters");

    // The site settings: a new interval saved through the form reaches the core.
    await click(driver, "nav[aria-label=Views] button", "Site Settings");
    await waitForText(driver, "[data-testid=header-title]", "garden Stories settings");
    await type(driver, "#remote-refresh-interval", "45");
    await waitForText(driver, "[data-testid=interval-text]", "45 seconds");
    await click(driver, "button", "Save Settings");
    await bodyHas(driver, "Site settings saved");
    const saved = await call(driver, "get_site_settings", { siteId: site.id });
    assert.equal(saved.remote_refresh_interval_seconds, 45);

    // The app settings view lists the site and reads the saved interval.
    await click(driver, "[data-testid=account-trigger]");
    await click(driver, "[role=menuitem]", "App Settings");
    await waitForText(driver, "[data-testid=header-title]", "App Settings");
    await bodyHas(driver, "checked every 45 seconds while the app is idle");
    assert.equal(await text(driver, "[data-testid=active-site]"), "garden Stories");
  } finally {
    await driver.stop();
    await plugin.stop();
  }
});
