// The media list fetched through the application's own address, in the real window against the
// standalone fake plugin: the same rows and the same messages as the bridge, commands not made
// for it and pages from elsewhere refused, and the page's own loading going that way.

import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Driver } from "./webdriver.mjs";
import { call, click, password, startPlugin, user } from "./plugin.mjs";

// In the page: a command fetched from the application's address (status, type and text), and the
// same command over the bridge (its JSON text, or its message).
const fetchAndBridge = `
  const [cmd, args, done] = arguments;
  const address = "ambrel://localhost/commands/" + cmd + "?args=" + encodeURIComponent(JSON.stringify(args));
  const fetched = fetch(address, { cache: "no-store" }).then(
    async (r) => ({ status: r.status, type: r.headers.get("content-type"), text: await r.text() }),
    (error) => ({ failed: String(error) }));
  const bridged = window.webkit.messageHandlers.ipc.postMessage({ cmd, args }).then(
    (value) => ({ text: JSON.stringify(value) }), (error) => ({ error: error.message }));
  Promise.all([fetched, bridged]).then(([fetched, bridged]) => done({ fetched, bridged }));`;

test("list_media fetched from the application's address answers what the bridge answers", async () => {
  const seedDir = mkdtempSync(join(tmpdir(), "ambrel-seed-"));
  // Names that differ only in case, and characters beyond ASCII.
  const seeds = ["b.jpg", "B.jpg", "a \"quoted\" é.jpg", "c.png"].map((name) => {
    writeFileSync(join(seedDir, name), `bytes of ${name}`);
    return join(seedDir, name);
  });
  const plugin = await startPlugin("Fetched Site", seeds);
  const driver = await Driver.start();
  try {
    await driver.waitFor(() => driver.execute("return !!document.querySelector('#app > *')"), "App to mount");
    const site = await call(driver, "connect_site", {
      input: { site_url: plugin.url, username: user, application_password: password, local_root: join(driver.scratch.root, "Fetched Sync") },
    });
    await call(driver, "refresh_remote_media", { siteId: site.id });
    const ask = (cmd, args) => driver.executeAsync(fetchAndBridge, [cmd, args]);

    // The whole list, and the list in parts: the same rows in the same order.
    const whole = await ask("list_media", { siteId: site.id });
    assert.equal(whole.fetched.status, 200, JSON.stringify(whole));
    assert.equal(whole.fetched.type, "application/json");
    const rows = JSON.parse(whole.fetched.text);
    assert.equal(rows.length, 4);
    assert.deepEqual(rows, JSON.parse(whole.bridged.text));
    const first = await ask("list_media", { siteId: site.id, since: 0, limit: 3 });
    assert.deepEqual(JSON.parse(first.fetched.text), JSON.parse(first.bridged.text));
    const part = JSON.parse(first.fetched.text);
    assert.equal(part.changed.length, 3);
    assert.notEqual(part.next, null);
    const rest = await ask("list_media", { siteId: site.id, since: 0, after: part.next });
    assert.deepEqual(JSON.parse(rest.fetched.text), JSON.parse(rest.bridged.text));
    assert.deepEqual(
      [...part.changed, ...JSON.parse(rest.fetched.text).changed].map((item) => item.id),
      rows.map((item) => item.id),
    );

    // A failed command, an argument the reader refuses: the bridge's message, as plain text.
    for (const args of [{ siteId: 7 }, {}, { siteId: site.id, since: 0, after: "x" }]) {
      const failed = await ask("list_media", args);
      assert.equal(failed.fetched.status, 500, JSON.stringify(failed));
      assert.match(failed.fetched.type, /^text\/plain/);
      assert.ok(failed.bridged.error, JSON.stringify(failed));
      assert.equal(failed.fetched.text, failed.bridged.error);
    }
    // An unknown name, and a command not made to be fetched: not found, and it does not run.
    const unknown = await ask("no_such_command", {});
    assert.equal(unknown.fetched.status, 404);
    assert.equal(unknown.fetched.text, "Command no_such_command not found");
    const removal = await driver.executeAsync(
      `const [id, done] = arguments;
       fetch("/commands/remove_site?args=" + encodeURIComponent(JSON.stringify({ siteId: id })))
         .then(async (r) => done({ status: r.status, text: await r.text() }));`,
      [site.id],
    );
    assert.deepEqual(removal, { status: 404, text: "Command remove_site not found" });
    assert.deepEqual((await call(driver, "list_sites", {})).map((entry) => entry.id), [site.id]);

    // The page's own loading of the list goes through the application's address: after a reload
    // its cards show; choosing the site again loads its list by fetching it.
    await driver.execute("location.reload()");
    await driver.waitFor(
      () => driver.execute("return document.querySelectorAll('.media-card').length === 4"),
      "the four cards",
    );
    await driver.execute(`
      const fetchOf = window.fetch.bind(window);
      window.__fetched = [];
      window.fetch = (address, init) => (window.__fetched.push(String(address)), fetchOf(address, init));`);
    await click(driver, "button[aria-label='Open site selector']");
    await click(driver, "[role=option]");
    const fetchedByPage = await driver.waitFor(
      () => driver.execute(`return window.__fetched.filter((address) => address.startsWith("/commands/list_media?"))
        .map((address) => JSON.parse(new URLSearchParams(address.split("?")[1]).get("args")))`).then((all) => all.length > 0 && all),
      "the page to fetch the list",
    );
    assert.deepEqual(fetchedByPage.map((args) => args.siteId), [site.id]);
    assert.equal(await driver.execute("return document.querySelectorAll('.media-card').length"), 4);

    // A page from elsewhere shown in the window gets the refusal, from the address as from the bridge.
    await driver.command("POST", "/url", { url: `${plugin.url}/` });
    const foreign = await ask("list_media", { siteId: site.id });
    assert.equal(foreign.fetched.status, 403, JSON.stringify(foreign));
    assert.equal(foreign.fetched.text, "Commands are served only to the application's own page");
    assert.equal(foreign.bridged.error, foreign.fetched.text);

    assert.equal(await driver.closeWindowAndWaitForExit(), 0);
  } finally {
    await driver.stop();
    await plugin.stop();
    rmSync(seedDir, { recursive: true, force: true });
  }
});
