// What the window tests share beside the WebDriver client: the standalone fake plugin, its
// listing, command calls that must succeed, and typing and clicking the way a user does.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";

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
