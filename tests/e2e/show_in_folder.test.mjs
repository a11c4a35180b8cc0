// "Show in Folder" through the real window: the file manager on the session bus (a stand-in
// here) is asked to show the file selected in its folder; without one, the folder itself is
// opened. The file is never opened: every application the desktop would open it with is a
// recorder whose log must stay empty.

import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { Driver } from "./webdriver.mjs";
import { call, click, password, startPlugin, user } from "./plugin.mjs";

// Starts the stand-in file manager; answers the URIs it was asked to show so far and a stop function.
function startFileManager() {
  const child = spawn(process.env.AMBREL_FILE_MANAGER_BIN, [], { stdio: ["ignore", "pipe", "inherit"] });
  let out = "";
  const shown = () => out.split("\n").slice(1).filter(Boolean);
  const stop = () =>
    new Promise((resolve) => {
      if (child.exitCode !== null || child.signalCode !== null) return resolve();
      child.once("exit", resolve);
      child.kill("SIGTERM");
    });
  return new Promise((resolve, reject) => {
    child.stdout.on("data", (chunk) => {
      out += chunk;
      if (out.startsWith("ready\n")) resolve({ shown, stop });
    });
    child.once("exit", (code) => reject(new Error(`the stand-in file manager ended with ${code}`)));
  });
}

// Desktop entries that record what they are asked to open, as the defaults for folders and for
// every type the file could have.
function installRecorders(scratch) {
  const recorder = join(scratch.root, "recorder.sh");
  writeFileSync(recorder, '#!/bin/sh\nlog="$1"; shift; for uri in "$@"; do echo "$uri" >> "$log"; done\n');
  chmodSync(recorder, 0o755);
  const applications = join(scratch.env.XDG_DATA_HOME, "applications");
  mkdirSync(applications, { recursive: true });
  const fileTypes = ["text/html", "image/jpeg", "text/plain", "application/octet-stream", "application/x-shellscript"];
  const entry = (log, types) =>
    `[Desktop Entry]\nType=Application\nName=Recorder\nExec=${recorder} ${log} %U\nMimeType=${types.join(";")};\nNoDisplay=true\n`;
  writeFileSync(join(applications, "ambrel-test-folders.desktop"), entry(join(scratch.root, "folders.log"), ["inode/directory"]));
  writeFileSync(join(applications, "ambrel-test-files.desktop"), entry(join(scratch.root, "files.log"), fileTypes));
  const defaults = ["inode/directory=ambrel-test-folders.desktop", ...fileTypes.map((t) => `${t}=ambrel-test-files.desktop`)];
  writeFileSync(join(scratch.env.XDG_CONFIG_HOME, "mimeapps.list"), `[Default Applications]\n${defaults.join("\n")}\n`);
}

// What the recorders were given, as paths (GIO hands a local file over as a path or a file: URI).
const logLines = (file) =>
  existsSync(file)
    ? readFileSync(file, "utf8").split("\n").filter(Boolean).map((line) => (line.startsWith("file:") ? fileURLToPath(line) : line))
    : [];

test("Show in Folder shows the file in its folder and never opens it", async () => {
  const seedDir = mkdtempSync(join(tmpdir(), "ambrel-seed-"));
  writeFileSync(join(seedDir, "page.html"), "<script>document.title = 'ran'</script>");
  const plugin = await startPlugin("Folder Site", [join(seedDir, "page.html")]);
  const fileManager = await startFileManager();
  const driver = await Driver.start({ beforeStart: installRecorders });
  try {
    await driver.waitFor(() => driver.execute("return !!document.querySelector('#app > *')"), "App to mount");
    const folder = join(driver.scratch.root, "Folder Sync");
    const site = await call(driver, "connect_site", {
      input: { site_url: plugin.url, username: user, application_password: password, local_root: folder },
    });
    await call(driver, "refresh_remote_media", { siteId: site.id });
    await call(driver, "download_pending", { siteId: site.id });
    const file = join(folder, "page.html");
    assert.ok(existsSync(file));

    // From the card's menu, as a user does it.
    await driver.execute("location.reload()");
    await driver.waitFor(() => driver.execute("return document.querySelectorAll('.media-card').length === 1"), "the card");
    await driver.execute(
      `document.querySelector(".media-card").dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 300, clientY: 200 }))`,
    );
    await click(driver, "[role=menuitem]", "Show in Folder");
    await driver.waitFor(() => fileManager.shown().length === 1, "the file manager to be asked");
    assert.deepEqual(fileManager.shown().map((uri) => fileURLToPath(uri)), [file]);

    // Without a file manager on the bus, the folder itself opens.
    await fileManager.stop();
    const reply = await driver.invoke("shell:opener.reveal_item_in_dir", { path: file });
    assert.deepEqual(reply, { ok: true, value: null });
    const foldersLog = join(driver.scratch.root, "folders.log");
    await driver.waitFor(() => logLines(foldersLog).length === 1, "the folder to be opened");
    assert.deepEqual(logLines(foldersLog), [folder]);

    // A path outside every sync folder is refused, as for opening.
    const outside = await driver.invoke("shell:opener.reveal_item_in_dir", { path: join(seedDir, "page.html") });
    assert.equal(outside.ok, false);
    assert.match(outside.error, /outside every connected site's sync folder/);

    assert.deepEqual(logLines(join(driver.scratch.root, "files.log")), [], "the file itself was opened");
  } finally {
    await driver.stop();
    await fileManager.stop();
    await plugin.stop();
    rmSync(seedDir, { recursive: true, force: true });
  }
});
