// One site's whole round trip through the real window and its bridge, against the standalone
// fake plugin: connect, refresh, download, a new file in the folder, scan, upload, and the
// plugin holding the new attachment with exactly the file's bytes.

import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Driver } from "./webdriver.mjs";
import { attachments, call, password, sha256, startPlugin, user } from "./plugin.mjs";

const commands = [
  "list_sites", "remove_site", "get_site_settings", "update_site_settings", "connect_site", "refresh_site_icons",
  "list_media", "list_events", "scan_local_folder", "ignore_media_difference", "unignore_media_difference",
  "delete_local_copy", "import_files", "refresh_remote_media", "upload_media", "upload_pending", "download_media",
  "download_pending", "replace_remote", "update_metadata", "delete_remote", "restore_remote",
  "delete_permanently_remote",
];

test("connect, refresh, download, scan and upload through the window", async () => {
  const seedDir = mkdtempSync(join(tmpdir(), "ambrel-seed-"));
  const seeded = Buffer.from("seeded picture bytes \u00e9\u0000\u00ff", "latin1");
  writeFileSync(join(seedDir, "seeded.jpg"), seeded);
  const plugin = await startPlugin("Round Trip", [join(seedDir, "seeded.jpg")]);
  const driver = await Driver.start();
  try {
    await driver.waitFor(() => driver.execute("return !!document.querySelector('#app > *')"), "App to mount");
    const folder = join(driver.scratch.root, "Round Trip Sync");

    // Every command answers through the bridge: with no arguments, those that take none
    // succeed and the others name their first missing argument.
    for (const cmd of commands) {
      const reply = await driver.invoke(cmd, {});
      if (cmd === "list_sites" || cmd === "refresh_site_icons") assert.deepEqual(reply, { ok: true, value: [] });
      else assert.match(reply.error, new RegExp(`^invalid args \`\\w+\` for command \`${cmd}\`: `), cmd);
    }

    const site = await call(driver, "connect_site", {
      input: { site_url: ` ${plugin.url}/ `, username: user, application_password: password, local_root: folder },
    });
    assert.equal(site.url, plugin.url);
    assert.equal(site.name, "Round Trip");
    assert.ok(existsSync(join(folder, "Trash")));
    assert.deepEqual(await call(driver, "list_sites", {}), [site]);

    const remote = await call(driver, "refresh_remote_media", { siteId: site.id });
    assert.deepEqual(
      remote.map((item) => [item.filename, item.sync_status]),
      [["seeded.jpg", "pending_download"]],
    );

    const downloaded = await call(driver, "download_pending", { siteId: site.id });
    assert.deepEqual(
      downloaded.map((item) => [item.filename, item.sync_status]),
      [["seeded.jpg", "synced"]],
    );
    assert.deepEqual(readFileSync(join(folder, "seeded.jpg")), seeded);

    const added = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 1, 2, 3, 0, 255, 254]);
    writeFileSync(join(folder, "added.png"), added);
    const scanned = await call(driver, "scan_local_folder", { siteId: site.id });
    const pending = scanned.find((item) => item.filename === "added.png");
    assert.equal(pending?.sync_status, "pending_upload", JSON.stringify(scanned));
    assert.equal(pending.wp_attachment_id, null);

    const uploaded = await call(driver, "upload_pending", { siteId: site.id });
    assert.ok(uploaded.every((item) => item.sync_status === "synced"), JSON.stringify(uploaded));
    const linked = uploaded.find((item) => item.filename === "added.png");
    assert.ok(Number.isInteger(linked?.wp_attachment_id), JSON.stringify(uploaded));

    // The plugin now holds the new attachment with exactly the file's bytes.
    const media = await attachments(plugin.url);
    assert.equal(media.length, 2);
    const attachment = media.find((item) => item.id === linked.wp_attachment_id);
    assert.equal(attachment.filename, "added.png");
    assert.equal(attachment.hash, sha256(added));
    const served = Buffer.from(await (await fetch(attachment.url)).arrayBuffer());
    assert.deepEqual(served, added);
    assert.equal(linked.remote_hash ?? linked.file_hash, sha256(added));

    // Removing the site forgets it and keeps the files.
    assert.equal(await call(driver, "remove_site", { siteId: site.id }), null);
    assert.deepEqual(await call(driver, "list_sites", {}), []);
    assert.deepEqual(readFileSync(join(folder, "added.png")), added);
  } finally {
    await driver.stop();
    await plugin.stop();
    rmSync(seedDir, { recursive: true, force: true });
  }
});
