// The real application under Xvfb, driven through WebKitWebDriver: the window, the embedded
// page, the command bridge, the setup hook and the exit statuses.

import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Driver, appBinary, scratchHome } from "./webdriver.mjs";

const onePixelPng =
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

test("window, embedded page, command round trips and exit status 0 on close", async () => {
  const driver = await Driver.start();
  try {
    assert.equal(await driver.title(), "Ambrel");

    // The page shell and its assets come from the embedded table through the app protocol.
    const page = await driver.waitFor(
      () =>
        driver.execute(`
          const app = document.getElementById("app");
          if (!app || !app.firstElementChild) return null;
          const script = document.querySelector('script[type="module"]');
          const sheet = document.querySelector('link[rel="stylesheet"]');
          return {
            url: location.href,
            lang: document.documentElement.lang,
            script: script && script.getAttribute("src"),
            scriptCors: script && script.getAttribute("crossorigin"),
            sheet: sheet && sheet.getAttribute("href"),
            icon: document.querySelector('link[rel="icon"]').getAttribute("href"),
            radius: getComputedStyle(document.documentElement).getPropertyValue("--radius").trim(),
            logoLoaded: [...document.images].some((img) => img.complete && img.naturalWidth === 512),
          };`),
      "App to mount",
    );
    assert.equal(page.url, "ambrel://localhost/index.html");
    assert.equal(page.lang, "en");
    assert.match(page.script, /^\/assets\/index-[\w-]+\.js$/);
    assert.equal(page.scriptCors, "");
    assert.match(page.sheet, /^\/assets\/index-[\w-]+\.css$/);
    assert.equal(page.icon, "/logo.png");
    assert.equal(page.radius, ".625rem");
    // The logo may still be on its way when the app mounts on a busy machine.
    assert.equal(
      page.logoLoaded ||
        (await driver.waitFor(
          () => driver.execute("return [...document.images].some((img) => img.complete && img.naturalWidth === 512)"),
          "the logo to load",
        )),
      true,
    );

    // An unknown path gets the page shell.
    const fallback = await driver.executeAsync(`
      const done = arguments[0];
      fetch("/no/such/page").then(async (r) => done({ type: r.headers.get("content-type"), body: await r.text() }),
                                  (e) => done({ error: String(e) }));`);
    assert.match(fallback.type ?? "", /^text\/html/, JSON.stringify(fallback));
    assert.match(fallback.body ?? "", /<div id="app"><\/div>/);

    const good = await driver.invoke("list_media", { siteId: "no-such-site" });
    assert.deepEqual(good, { ok: true, value: [] });

    const events = await driver.invoke("list_events", { siteId: "no-such-site", page: null, extra: 1 });
    assert.deepEqual(events.value, { items: [], page: 1, per_page: 25, total: 0, total_pages: 1 });

    const numeric = await driver.invoke("list_media", { siteId: 7 });
    assert.deepEqual(numeric, {
      ok: false,
      isError: true,
      error: "invalid args `siteId` for command `list_media`: invalid type: integer `7`, expected a string",
    });

    const missing = await driver.invoke("list_media", {});
    assert.equal(
      missing.error,
      "invalid args `siteId` for command `list_media`: command list_media missing required key siteId",
    );

    const unknown = await driver.invoke("List_media", { siteId: "x" });
    assert.deepEqual(unknown, { ok: false, isError: true, error: "Command List_media not found" });

    // The shell's own facilities are checked: a file: address is refused and opens nothing.
    const refused = await driver.invoke("shell:opener.open_url", { url: "file:///etc/passwd" });
    assert.equal(refused.ok, false);
    assert.match(refused.error, /^Not allowed to open the URL file:\/\/\/etc\/passwd/);
    const outside = await driver.invoke("shell:opener.open_path", { path: "/etc/passwd" });
    assert.equal(outside.ok, false);
    assert.match(outside.error, /outside every connected site's sync folder/);
    const notGranted = await driver.invoke("shell:window.set_title", { title: "x" });
    assert.equal(notGranted.ok, false);
    assert.equal(await driver.title(), "Ambrel");

    // Local files through the local-file protocol: percent-encoded paths, a missing file fails.
    const folder = join(driver.scratch.root, "pictures #1");
    mkdirSync(folder);
    const picture = join(folder, "a b%20é.png");
    writeFileSync(picture, Buffer.from(onePixelPng, "base64"));
    const loadImage = `
      const [path, done] = arguments;
      const img = new Image();
      img.onload = () => done({ loaded: true, width: img.naturalWidth });
      img.onerror = () => done({ loaded: false });
      img.src = "asset://localhost/" + encodeURIComponent(path);`;
    assert.deepEqual(await driver.executeAsync(loadImage, [picture]), { loaded: true, width: 1 });
    assert.deepEqual(await driver.executeAsync(loadImage, [join(folder, "missing.png")]), { loaded: false });

    assert.equal(await driver.closeWindowAndWaitForExit(), 0);
  } finally {
    await driver.stop();
  }
});

test("a command sent while the setup hook has not returned is answered normally", async () => {
  // The test build holds the hook back, from the program's start, while the page loads: the
  // page's calls wait for the hook; a message the web view's own handler carries (a document
  // without the bridge) is refused at once, hook or not.
  const delay = 8000;
  const marks = mkdtempSync(join(tmpdir(), "ambrel-start-"));
  const startFile = join(marks, "started");
  const driver = await Driver.start({
    env: { AMBREL_TEST_SETUP_DELAY_MS: String(delay), AMBREL_START_FILE: startFile },
    pageLoadStrategy: "none",
  });
  try {
    await driver.waitFor(
      () => driver.execute("return location.protocol === 'ambrel:' && !!document.querySelector('#app > *')"),
      "the page before the hook",
    );
    // The earliest moment the hook can return, on the clock the page reads.
    const hookAt = Number(readFileSync(startFile, "utf8").trim()) / 1e6 + delay;
    const answer = await driver.executeAsync(`
      const done = arguments[0];
      const ipc = window.webkit.messageHandlers.ipc;
      const sent = Date.now();
      const unbridged = Object.getPrototypeOf(ipc).postMessage.call(ipc, { cmd: "list_sites", args: {} })
        .then((value) => ({ value }), (error) => ({ error: error.message, at: Date.now() }));
      const bridged = ipc.postMessage({ cmd: "list_sites", args: {} })
        .then((value) => ({ value, at: Date.now() }), (error) => ({ error: error.message }));
      Promise.all([unbridged, bridged]).then(([unbridged, bridged]) => done({ sent, unbridged, bridged }));`);
    assert.ok(answer.sent < hookAt, `sent ${hookAt - answer.sent} ms before the hook could return`);
    assert.deepEqual(answer.bridged.value, [], JSON.stringify(answer));
    assert.ok(answer.bridged.at >= hookAt, `held until the hook returned: answered ${answer.bridged.at - hookAt} ms after`);
    assert.equal(answer.unbridged.error, "The request came from a document without the application's bridge");
    assert.ok(answer.unbridged.at < hookAt, "refused without waiting for the hook");
    assert.equal(await driver.closeWindowAndWaitForExit(), 0);
  } finally {
    await driver.stop();
    rmSync(marks, { recursive: true, force: true });
  }
});

const hasXdotool = spawnSync("xdotool", ["version"]).status === 0;

const xdotool = (...args) => spawnSync("xdotool", args, { encoding: "utf8" });

test("the native window, its question and its picker", { skip: !hasXdotool && "xdotool missing" }, async () => {
  const driver = await Driver.start();
  try {
    await driver.waitFor(() => driver.execute("return !!document.querySelector('#app > *')"), "App to mount");
    // The page can mount before the window manager reports the window as mapped on a busy machine.
    const windows = await driver.waitFor(() => {
      const found = xdotool("search", "--onlyvisible", "--name", "^Ambrel$");
      return found.status === 0 && found.stdout.trim().split("\n");
    }, "the window titled Ambrel");
    assert.equal(windows.length, 1, "one window titled Ambrel");
    const geometry = xdotool("getwindowgeometry", "--shell", windows[0]).stdout;
    assert.match(geometry, /WIDTH=1280\nHEIGHT=820/);
    // Opens the dialog, waits for its window to show, then presses a key in it.
    const answer = async (cmd, args, key) => {
      const call = driver.invoke(cmd, args);
      const window = await driver.waitFor(() => {
        const found = xdotool("search", "--onlyvisible", "--name", `^${args.title}$`);
        return found.status === 0 && found.stdout.trim().split("\n")[0];
      }, `the dialog "${args.title}"`);
      xdotool("windowfocus", "--sync", window);
      xdotool("key", key);
      return call;
    };
    const question = { title: "Question", message: "Delete 2 files?", okLabel: "Delete", cancelLabel: "Keep" };
    assert.deepEqual(await answer("shell:dialog.ask", question, "Escape"), { ok: true, value: false });
    assert.deepEqual(await answer("shell:dialog.ask", question, "Return"), { ok: true, value: true });
    assert.deepEqual(await answer("shell:dialog.open", { directory: true, title: "Choose a folder" }, "Escape"), {
      ok: true,
      value: null,
    });
    assert.equal(await driver.closeWindowAndWaitForExit(), 0);
  } finally {
    await driver.stop();
  }
});

test("the default menu's shortcuts: undo and redo in text fields, keys the page takes stay its own, close window", {
  skip: !hasXdotool && "xdotool missing",
}, async () => {
  const driver = await Driver.start();
  try {
    await driver.waitFor(() => driver.execute("return !!document.querySelector('#app > *')"), "App to mount");
    const window = xdotool("search", "--onlyvisible", "--name", "^Ambrel$").stdout.trim().split("\n")[0];
    xdotool("windowfocus", "--sync", window);
    const field = await driver.execute(`
      const input = document.createElement("input");
      input.id = "shortcut-probe";
      document.body.prepend(input);
      return input;`);
    await driver.command("POST", `/element/${Object.values(field)[0]}/click`, {});
    const value = () => driver.execute("return document.getElementById('shortcut-probe').value");
    xdotool("type", "--delay", "30", "abc");
    await driver.waitFor(async () => (await value()) === "abc", "the typed text");

    xdotool("key", "ctrl+z");
    await driver.waitFor(async () => (await value()) !== "abc", "Ctrl+Z to undo the typing");
    assert.ok("abc".startsWith(await value()));
    xdotool("key", "ctrl+shift+z");
    await driver.waitFor(async () => (await value()) === "abc", "Ctrl+Shift+Z to redo it");

    // A shortcut the page handles itself (as the grid does Ctrl+A) is not run again by the shell.
    await driver.execute(`
      window.pageUndos = 0;
      document.getElementById("shortcut-probe").addEventListener("keydown", (event) => {
        if (event.ctrlKey && event.key === "z") { event.preventDefault(); window.pageUndos++; }
      });`);
    xdotool("key", "ctrl+z");
    await driver.waitFor(() => driver.execute("return window.pageUndos === 1"), "the page's own Ctrl+Z");
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.equal(await value(), "abc");

    // Close Window ends the application with status 0.
    xdotool("key", "ctrl+w");
    const status = await driver.waitFor(
      () => existsSync(driver.exitFile) && readFileSync(driver.exitFile, "utf8").trim(),
      "the application to exit",
    );
    assert.equal(status, "0");
  } finally {
    await driver.stop();
  }
});

test("files dragged onto the window reach the page as drag-and-drop events", {
  skip: !(hasXdotool && process.env.AMBREL_DRAG_SOURCE) && "xdotool or the drag source missing",
}, async () => {
  const driver = await Driver.start();
  try {
    await driver.waitFor(() => driver.execute("return !!document.querySelector('#app > *')"), "App to mount");
    const file = join(driver.scratch.root, "photo one.jpg");
    writeFileSync(file, "x");
    const listening = await driver.executeAsync(`
      const done = arguments[0];
      window.seen = [];
      for (const kind of ["enter", "over", "drop", "leave"])
        window.addEventListener("ambrel:drag-" + kind, (event) => window.seen.push([kind, event.detail.paths]));
      window.webkit.messageHandlers.ipc.postMessage({ cmd: "shell:event.listen", args: { event: "drag-drop" } })
        .then(done, (error) => done(error.message));`);
    assert.equal(typeof listening, "number");

    // Drags from a small window lying over the application's, along a path, and lets go at its end.
    const drag = async (path) => {
      const source = spawn(process.env.AMBREL_DRAG_SOURCE, ["400", "300", file], { stdio: "ignore" });
      const ended = new Promise((resolve) => source.once("exit", resolve));
      await new Promise((resolve) => setTimeout(resolve, 500)); // time to map its window
      xdotool("mousemove", "450", "330");
      xdotool("mousedown", "1");
      for (const [x, y] of path) {
        xdotool("mousemove", String(x), String(y));
        await new Promise((resolve) => setTimeout(resolve, 40));
      }
      await new Promise((resolve) => setTimeout(resolve, 150));
      xdotool("mouseup", "1");
      await Promise.race([ended, new Promise((resolve) => setTimeout(resolve, 3000))]);
      source.kill();
      await new Promise((resolve) => setTimeout(resolve, 300));
      return driver.execute("const seen = window.seen; window.seen = []; return seen;");
    };
    const into = Array.from({ length: 10 }, (_, i) => [425 - i * 25, 317 - i * 13]);

    const dropped = await drag(into);
    assert.deepEqual(dropped[0], ["enter", [file]]);
    assert.ok(dropped.slice(1, -1).length > 0 && dropped.slice(1, -1).every(([kind]) => kind === "over"));
    assert.deepEqual(dropped.at(-1), ["drop", [file]]);

    // Out again and back onto the source: the drag leaves the window without a drop.
    const left = await drag([...into, ...[...into].reverse(), [450, 330]]);
    assert.deepEqual(left[0], ["enter", [file]]);
    assert.deepEqual(left.at(-1), ["leave", []]);
    assert.ok(!left.some(([kind]) => kind === "drop"));

    assert.equal(await driver.closeWindowAndWaitForExit(), 0);
  } finally {
    await driver.stop();
  }
});

test("an unwritable data folder ends start-up with status 101 and the setup hook's message", () => {
  const scratch = scratchHome();
  try {
    const blocker = join(scratch.root, "not-a-folder");
    writeFileSync(blocker, "");
    const result = spawnSync(appBinary, ["--ignored-argument"], {
      env: { ...scratch.env, XDG_DATA_HOME: join(blocker, "data") },
      encoding: "utf8",
      timeout: 30000,
    });
    assert.equal(result.status, 101, result.stderr);
    assert.match(result.stderr, /^Failed to setup app: error encountered during setup hook: Not a directory \(os error 20\)$/m);
  } finally {
    scratch.cleanup();
  }
});
