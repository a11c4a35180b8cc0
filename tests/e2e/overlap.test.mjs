// A pulse and the user's "Upload local changes" at the same moment, in the real window against
// the standalone fake plugin: the button is pressed while the local pulse's own upload is on its
// way, and WordPress ends with exactly one attachment per file.

import { test } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { Driver } from "./webdriver.mjs";
import { attachments, click, password, sha256, startPlugin, user } from "./plugin.mjs";

const text = (driver, selector) =>
  driver.execute("const e = document.querySelector(arguments[0]); return e ? e.textContent.trim() : null", [selector]);

// Wraps the page's command call (the shell's bridge handler cannot be changed): every command
// is logged when sent and when answered, and "Upload local changes" is pressed the moment a
// pulse's "upload_pending" has gone out with files waiting to be uploaded.
const pressDuringPulseUpload = `
  const log = (window.__ipcLog = []);
  const provides = document.querySelector("#app")._vnode.component.provides;
  const state = Object.getOwnPropertySymbols(provides)
    .map((key) => provides[key])
    .find((value) => value && typeof value.uploadLocalChanges === "function");
  const run = state.runCommand;
  let pressed = false;
  state.runCommand = (command, args, label, options) => {
    log.push(command + " sent");
    const reply = run(command, args, label, options);
    reply.then(() => log.push(command + " answered"), () => log.push(command + " failed"));
    const waiting = state.mediaItems.some((item) => item.sync_status === "pending_upload");
    if (command === "upload_pending" && waiting && !pressed) {
      pressed = true;
      const button = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Upload local changes");
      log.push(button && !button.disabled ? "pressed" : "no button");
      if (button) button.click();
    }
    return reply;
  };`;

test("a user upload pressed while the local pulse uploads leaves one attachment per file", async () => {
  const plugin = await startPlugin("Overlap Site");
  const driver = await Driver.start();
  try {
    await driver.waitFor(() => driver.execute("return !!document.querySelector('#app > *')"), "App to mount");
    const folder = join(driver.scratch.root, "Overlap Sync");
    const connected = await driver.invoke("connect_site", {
      input: { site_url: plugin.url, username: user, application_password: password, local_root: folder },
    });
    assert.equal(connected.ok, true, connected.error);
    const saved = await driver.invoke("update_site_settings", {
      siteId: connected.value.id,
      input: { auto_sync_mode: "push", local_delete_behavior: "ask", remote_delete_behavior: "ask", remote_refresh_interval_seconds: 300 },
    });
    assert.equal(saved.ok, true, saved.error);
    // The first refresh, as the connect dialog runs it: nothing is uploaded before it.
    const listed = await driver.invoke("refresh_remote_media", { siteId: connected.value.id });
    assert.equal(listed.ok, true, listed.error);
    // The new page starts on the site with the saved mode.
    await driver.execute("setTimeout(() => location.reload(), 0)");
    await driver.waitFor(
      async () => (await text(driver, "[data-testid=header-title]").catch(() => null)) === "Overlap Site",
      "the site to be selected",
    );
    await driver.waitFor(async () => (await text(driver, "[data-testid=sync-menu-trigger]")) === "Current", "an idle site");

    await driver.execute(pressDuringPulseUpload);
    await driver.waitFor(
      () => driver.execute("return window.__ipcLog.includes('scan_local_folder answered')"),
      "a pulse through the logging wrapper",
    );
    await click(driver, "button[aria-label='View and filter controls']");
    await driver.waitFor(
      () => driver.execute("return [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Upload local changes')"),
      "the sync actions",
    );

    const files = Array.from({ length: 8 }, (_, i) => {
      const bytes = Buffer.alloc(256 * 1024 + i, i + 1);
      bytes.write("\x89PNG\r\n\x1a\n", 0, "latin1");
      return { name: `picture-${i}.png`, bytes };
    });
    for (const file of files) writeFileSync(join(folder, file.name), file.bytes);

    await driver.waitFor(
      async () => (await attachments(plugin.url)).length >= files.length,
      "every file to reach the plugin",
      30000,
    );
    await driver.waitFor(
      async () => (await text(driver, "[data-testid=sync-menu-trigger]")) === "Current",
      "the site to be in step",
      20000,
    );
    // Two more local pulses: nothing is uploaded a second time.
    await new Promise((resolve) => setTimeout(resolve, 11000));

    const log = await driver.execute("return window.__ipcLog");
    const pressed = log.indexOf("pressed");
    assert.ok(pressed > 0, JSON.stringify(log));
    // The user's batch read its list only after the pulse's upload had answered.
    const pulseAnswered = log.indexOf("upload_pending answered", pressed);
    const batchList = log.indexOf("list_media sent", pressed);
    assert.ok(pulseAnswered > pressed && batchList > pulseAnswered, JSON.stringify(log));

    const held = await attachments(plugin.url);
    assert.deepEqual(held.map((item) => item.filename).sort(), files.map((file) => file.name).sort());
    for (const file of files) {
      assert.equal(held.find((item) => item.filename === file.name).hash, sha256(file.bytes), file.name);
    }
    const media = await driver.invoke("list_media", { siteId: connected.value.id });
    assert.deepEqual(
      media.value.map((item) => item.sync_status),
      files.map(() => "synced"),
    );
  } finally {
    await driver.stop();
    await plugin.stop();
  }
});
