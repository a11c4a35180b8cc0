// What the window tests share beside the WebDriver client: the standalone fake plugin, its
// listing, command calls that must succeed, and typing and clicking the way a user does.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, readFileSync } from "node:fs";

export const user = "editor";
export const password = "abcd efgh ijkl mnop";
export const auth = "Basic " + Buffer.from(`${user}:${password}`).toString("base64");

export const sha256 = (bytes) => "sha256:" + createHash("sha256").update(bytes).digest("hex");

// Starts the fake plugin (AMBREL_FAKE_PLUGIN_BIN) under a site name with the given seed files
// and further options of its own (such as "--delay"); answers its site URL, a stop function and
// the lines it has printed after the URL (the requests, with "--log-requests").
export function startPlugin(siteName, seeds = [], options = []) {
  const args = ["--user", user, "--password", password, "--site-name", siteName, ...options];
  for (const seed of seeds) args.push("--seed", seed);
  const child = spawn(process.env.AMBREL_FAKE_PLUGIN_BIN, args, { stdio: ["ignore", "pipe", "inherit"] });
  const stop = () =>
    new Promise((resolve) => (child.exitCode !== null ? resolve() : (child.once("exit", resolve), child.kill("SIGTERM"))));
  return new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (chunk) => {
      out += chunk;
      if (out.includes("\n")) resolve({ url: out.split("\n")[0].trim(), stop, printed: () => out.split("\n").slice(1) });
    });
    child.once("exit", (code) => reject(new Error(`fake plugin ended with ${code}`)));
  });
}

// The plugin's first page of attachments with the given status, as it holds them.
export async function attachments(siteUrl, status = "active") {
  const response = await fetch(`${siteUrl}/wp-json/ambrel/v1/media?page=1&per_page=100&status=${status}`, {
    headers: { authorization: auth },
  });
  assert.equal(response.status, 200);
  return (await response.json()).items;
}

// A command through the bridge that must succeed; answers its value.
export async function call(driver, cmd, args) {
  const reply = await driver.invoke(cmd, args);
  assert.equal(reply.ok, true, `${cmd} failed: ${reply.error}`);
  return reply.value;
}

// WebDriver's own click on the first element that matches the selector and whose text starts so.
export async function click(driver, selector, text = "") {
  const element = await driver.waitFor(
    () =>
      driver.execute(
        `return [...document.querySelectorAll(arguments[0])].find((e) => e.textContent.trim().startsWith(arguments[1])) ?? null`,
        [selector, text],
      ),
    `${selector} "${text}"`,
  );
  await driver.command("POST", `/element/${Object.values(element)[0]}/click`, {});
}

// Types into a field the way the page sees typing: a new value and an input event.
export const type = (driver, selector, value) =>
  driver.execute(
    `const e = document.querySelector(arguments[0]); e.value = arguments[1]; e.dispatchEvent(new Event("input", { bubbles: true }));`,
    [selector, value],
  );

// The page's state record, as the page's components see it; undefined while the page mounts.
export const appState = `
  const provides = document.querySelector("#app")?._vnode?.component?.provides ?? {};
  const app = Object.getOwnPropertySymbols(provides)
    .map((key) => provides[key])
    .find((value) => value && typeof value.openConnectDialog === "function");`;

// The application's exit status once it has ended, else false.
export const exited = (driver) => existsSync(driver.exitFile) && readFileSync(driver.exitFile, "utf8").trim();

// The error to report when the application has ended (its status comes within a moment of the
// WebDriver's own error, which then only says that the browser is gone); false while it runs.
export async function endedError(driver, what) {
  const status = await driver.waitFor(() => exited(driver), "an exit status", 2000).catch(() => false);
  return status !== false && new Error(`the application ended with status ${status} ${what}`);
}

// Waits for a condition of the running application; fails at once, saying so, when it ended.
export async function whileAlive(driver, predicate, what, timeoutMs) {
  return driver.waitFor(
    async () => {
      if (exited(driver) !== false) throw await endedError(driver, `waiting for ${what}`);
      try {
        return await predicate();
      } catch (error) {
        throw (await endedError(driver, `waiting for ${what}`)) || error;
      }
    },
    what,
    timeoutMs,
  );
}

// The user's connection of a site through the Connect Site dialog, with the sync folder `folder`,
// up to the moment the connection runs; `cancelConnection` then closes the dialog with Cancel.
export async function startConnection(driver, siteUrl, folder) {
  await click(driver, "button", "Connect Site");
  await whileAlive(driver, () => driver.execute("return !!document.querySelector('#dialog-site-url')"), "the dialog");
  await type(driver, "#dialog-site-url", siteUrl);
  await type(driver, "#dialog-username", user);
  await type(driver, "#dialog-password", password);
  await driver.execute(`${appState} app.connectForm.local_root = arguments[0];`, [folder]);
  await click(driver, "button[type=submit][form=connect-site-form]", "Connect Site");
  await whileAlive(driver, () => driver.execute(`${appState} return app?.isBusy;`), "the connection to run");
}

export async function cancelConnection(driver) {
  await click(driver, "button", "Cancel");
  await whileAlive(driver, () => driver.execute("return !document.querySelector('#dialog-site-url')"), "the dialog to close");
}

// Slow commands sent by the page, each reply noted in window.__late when it settles: connections
// with a refused password, each refused only after the slow status has answered.
export const sendSlowCommands = `
  const [siteUrl, folders] = arguments;
  const late = (window.__late = []);
  for (const folder of folders)
    window.webkit.messageHandlers.ipc
      .postMessage({
        cmd: "connect_site",
        args: { input: { site_url: siteUrl, username: "${user}", application_password: "wrong", local_root: folder } },
      })
      .then(
        () => late.push("answered"),
        (error) => late.push(error instanceof Error ? error.message : "not an error: " + error),
      );`;

// Waits until the three slow commands have settled, each refused with the plugin's answer.
export async function slowCommandsRefused(driver, timeoutMs) {
  const late = await whileAlive(
    driver,
    () => driver.execute("return window.__late.length === 3 && window.__late"),
    "every slow command to settle",
    timeoutMs,
  );
  for (const message of late) assert.match(message, /^WordPress returned HTTP 401 /);
}
