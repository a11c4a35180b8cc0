// The soak: the window left alone with automatic push and pull on a library of 1,000 items while
// files change every few seconds on both sides, then the check that the application still runs
// and that every item is in step: the plugin's attachments, their bytes, the files in the sync
// folder and the store's rows agree, and every row is "synced". Not part of CI.
//
// Run under a display and a Secret Service (the site's password lives in the keychain), after
// building with -DAMBREL_BUILD_TESTS=ON -DAMBREL_WEBDRIVER=ON:
//
//   AMBREL_BUILD=build xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- sh -c \
//     'echo | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec node bench/soak.mjs [OPTIONS]'
//
// OPTIONS: --minutes M (how long files change, 30 by default; 2 for a short try), --items N (the
// library's size, 1000), --every S (seconds between two rounds of changes, 3), --seed N (the
// choice of changes; a run can be repeated with the seed it printed), --settle M (minutes given
// to the window to come to rest after the changes stop, 5), --keep (leave the scratch folder).
// AMBREL_BIN and AMBREL_FAKE_PLUGIN_BIN name the application and the fake plugin when they are
// not in AMBREL_BUILD's usual places.
//
// A round changes one file in the sync folder (a new file, new bytes in a file, or a file
// deleted, which the site's setting downloads again) and, every other round, one attachment in
// WordPress (a new upload or new bytes). The two sides change different items, so no change is a
// conflict the user would have to settle. Between rounds the application's process is looked at;
// when it is gone, the soak ends at once and says how it ended. Prints PASS or FAIL with the
// counts, and exits 0 on PASS.

import { createHash, randomBytes } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, unlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { isAbsolute, join } from "node:path";
import { crc32, deflateSync } from "node:zlib";

const build = process.env.AMBREL_BUILD ?? "build";
process.env.AMBREL_BIN ??= join(build, "ambrel");
process.env.AMBREL_FAKE_PLUGIN_BIN ??= join(build, "tests", "fake_plugin", "fake_plugin_server");
// The harness reads the application's path when it is loaded.
const { Driver } = await import("../tests/e2e/webdriver.mjs");
const { auth, password, startPlugin, user } = await import("../tests/e2e/plugin.mjs");
const { appProcesses, memoryMiB } = await import("./processes.mjs");

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  if (at < 0) return fallback;
  const value = Number(process.argv[at + 1]);
  if (!Number.isFinite(value) || value < 0) throw new Error(`--${name} takes a number`);
  return value;
}
const minutes = option("minutes", 30);
const itemCount = option("items", 1000);
const everySeconds = option("every", 3);
const settleMinutes = option("settle", 5);
const seed = option("seed", Date.now() % 1_000_000);
const keep = process.argv.includes("--keep");

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const sha256 = (bytes) => "sha256:" + createHash("sha256").update(bytes).digest("hex");
const started = Date.now();
const clock = () => `${((Date.now() - started) / 1000).toFixed(0).padStart(5)} s`;
const say = (text) => console.log(`[${clock()}] ${text}`);

// A small repeatable generator (mulberry32), so that a run's changes can be made again.
let state = seed >>> 0;
function random() {
  state = (state + 0x6d2b79f5) >>> 0;
  let t = state;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const pick = (list) => list[Math.floor(random() * list.length)];

// A picture: a PNG of noise, 16 to 96 pixels a side (1 to 27 KiB), that the window decodes.
function pictureBytes() {
  const [width, height] = [16 + Math.floor(random() * 81), 16 + Math.floor(random() * 81)];
  const rows = [];
  for (let y = 0; y < height; y++) rows.push(Buffer.from([0]), randomBytes(width * 3));
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, "latin1"), data]);
    const framed = Buffer.alloc(body.length + 8);
    framed.writeUInt32BE(data.length, 0);
    body.copy(framed, 4);
    framed.writeUInt32BE(crc32(body), body.length + 4);
    return framed;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8); // 8 bits, RGB
  return Buffer.concat([
    Buffer.from("89504e470d0a1a0a", "hex"),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(Buffer.concat(rows))),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

// ---- the plugin's side -----------------------------------------------------------------------

async function pluginRequest(url, init = {}) {
  const response = await fetch(url, { ...init, headers: { authorization: auth, ...init.headers } });
  const text = await response.text();
  if (!response.ok) throw new Error(`${init.method ?? "GET"} ${url}: HTTP ${response.status} ${text.slice(0, 200)}`);
  return JSON.parse(text);
}

async function allAttachments(siteUrl, status) {
  const items = [];
  for (let page = 1; ; page++) {
    const answer = await pluginRequest(`${siteUrl}/wp-json/ambrel/v1/media?page=${page}&per_page=100&status=${status}`);
    items.push(...answer.items);
    if (page >= answer.pagination.total_pages) return items;
  }
}

function upload(siteUrl, path, name, bytes) {
  const form = new FormData();
  form.append("file", new Blob([bytes], { type: "image/png" }), name);
  return pluginRequest(`${siteUrl}/wp-json/ambrel/v1/media${path}`, { method: "POST", body: form });
}

// ---- the application's side ------------------------------------------------------------------

// The application's process: alive, or how it ended (the launcher records its exit status; a
// status above 128 is a signal).
function appState(driver, pid) {
  if (existsSync(driver.exitFile)) {
    const status = Number(readFileSync(driver.exitFile, "utf8").trim());
    return { alive: false, text: status > 128 ? `killed by signal ${status - 128} (status ${status})` : `exited with status ${status}` };
  }
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    if (stat.slice(stat.lastIndexOf(")") + 2).startsWith("Z")) return { alive: false, text: "ended (not yet reaped)" };
    return { alive: true, text: `alive (pid ${pid})` };
  } catch {
    return { alive: false, text: "gone (no exit status recorded)" };
  }
}

// The store's rows, fetched in the page the way the page fetches its list.
const listMedia = (driver, siteId) =>
  driver.executeAsync(
    `const [siteId, done] = arguments;
     fetch("ambrel://localhost/commands/list_media?args=" + encodeURIComponent(JSON.stringify({ siteId })), { cache: "no-store" })
       .then(async (r) => done(r.ok ? { rows: await r.json() } : { error: r.status + " " + (await r.text()) }),
             (error) => done({ error: String(error) }));`,
    [siteId],
  );

// What the window shows: its list's statuses, whether an action runs, and the error toasts.
const pageView = (driver) =>
  driver.execute(`
    const provides = document.querySelector("#app")?._vnode?.component?.provides ?? {};
    const app = Object.getOwnPropertySymbols(provides).map((key) => provides[key])
      .find((value) => value && Array.isArray(value.mediaItems) && "busyLabel" in value);
    const statuses = {};
    for (const item of app?.mediaItems ?? []) statuses[item.sync_status] = (statuses[item.sync_status] ?? 0) + 1;
    return {
      found: !!app,
      statuses,
      busy: app ? app.isBusy : null,
      errors: [...document.querySelectorAll("[data-sonner-toast][data-type=error]")].map((t) => t.textContent.trim()),
    };`);

// Regular files of the sync folder, by path relative to it: its Trash folder and the files the
// application keeps hidden while it writes are not the library's.
function filesOnDisk(folder) {
  const found = [];
  const walk = (dir, prefix) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      if (entry.name.startsWith(".") || (prefix === "" && entry.name === "Trash")) continue;
      const relative = prefix ? `${prefix}/${entry.name}` : entry.name;
      if (entry.isDirectory()) walk(join(dir, entry.name), relative);
      else if (entry.isFile()) found.push(relative);
    }
  };
  walk(folder, "");
  return found;
}

// ---- the check -------------------------------------------------------------------------------

// Everything that "in step" means, counted: attachments, their bytes as served, the rows and
// their statuses, the files on disk, and the last bytes each side was given by the soak.
async function inStep({ driver, plugin, siteId, folder, expected }) {
  const problems = [];
  const active = await allAttachments(plugin.url, "active");
  const trash = await allAttachments(plugin.url, "trash");
  const listed = await listMedia(driver, siteId);
  const rows = listed.rows ?? [];
  if (listed.error) problems.push(`list_media failed: ${listed.error}`);
  const disk = filesOnDisk(folder);
  const statuses = {};
  for (const row of rows) statuses[row.sync_status] = (statuses[row.sync_status] ?? 0) + 1;
  const counts = { attachments: active.length, trash: trash.length, rows: rows.length, files: disk.length, statuses, bytes: 0 };

  if (active.length !== expected.attachments) problems.push(`${active.length} attachments, ${expected.attachments} expected`);
  if (trash.length !== 0) problems.push(`${trash.length} attachments in the WordPress trash`);
  if (rows.length !== active.length) problems.push(`${rows.length} rows for ${active.length} attachments`);
  if (disk.length !== active.length) problems.push(`${disk.length} files on disk for ${active.length} attachments`);
  const notSynced = rows.filter((row) => row.sync_status !== "synced");
  if (notSynced.length > 0)
    problems.push(`${notSynced.length} rows not synced: ${notSynced.slice(0, 5).map((r) => `${r.filename} ${r.sync_status}`).join(", ")}`);

  const byId = new Map(active.map((a) => [a.id, a]));
  const linked = new Set();
  const mismatched = [];
  const pathOf = (row) => (row.local_path && !isAbsolute(row.local_path) ? join(folder, row.local_path) : row.local_path);
  for (const row of rows) {
    const attachment = byId.get(row.wp_attachment_id);
    if (!attachment || linked.has(row.wp_attachment_id)) {
      mismatched.push(`${row.filename}: ${attachment ? "a second row for" : "no"} attachment ${row.wp_attachment_id}`);
      continue;
    }
    linked.add(row.wp_attachment_id);
    const served = Buffer.from(await (await fetch(attachment.url)).arrayBuffer());
    counts.bytes += served.length;
    const local = pathOf(row) && existsSync(pathOf(row)) ? readFileSync(pathOf(row)) : null;
    if (!local) mismatched.push(`${row.filename}: no local file at ${row.local_path}`);
    else if (!served.equals(local)) mismatched.push(`${row.filename}: local ${local.length} bytes differ from WordPress's ${served.length}`);
    else if (attachment.hash !== sha256(served)) mismatched.push(`${row.filename}: the plugin's hash is not its bytes'`);
    // The last bytes the soak gave each side are the ones that stay.
    const wantLocal = expected.localBytes.get(pathOf(row));
    const wantRemote = expected.remoteBytes.get(attachment.id);
    if (wantLocal && !wantLocal.equals(local ?? Buffer.alloc(0))) mismatched.push(`${row.filename}: the last local edit was lost`);
    if (wantRemote && !wantRemote.equals(served)) mismatched.push(`${row.filename}: the last WordPress edit was lost`);
  }
  for (const path of expected.localBytes.keys())
    if (!rows.some((row) => pathOf(row) === path)) mismatched.push(`${path}: written in the folder, no row`);
  if (mismatched.length > 0) problems.push(`${mismatched.length} items out of step: ${mismatched.slice(0, 8).join("; ")}`);
  return { problems, counts };
}

// ---- the soak --------------------------------------------------------------------------------

const scratch = mkdtempSync(join(tmpdir(), "ambrel-soak-"));
const seeds = join(scratch, "seeds");
mkdirSync(seeds);
let plugin = null;
let driver = null;
let verdict = null;
let pid = null;
// The resident memory of the application and of its web process, after the first download and
// at the end.
const memory = { pids: null, first: null, last: null };
const memoryNow = () => memory.pids && { app: memoryMiB(memory.pids.app), web: memoryMiB(memory.pids.web) };
let stage = "the start";
const appErr = [];
const done = { localAdded: 0, localModified: 0, localDeleted: 0, remoteAdded: 0, remoteReplaced: 0 };
class Ended extends Error {}
try {
  say(`seed ${seed}; ${itemCount} items, changes for ${minutes} min every ${everySeconds} s`);
  for (let i = 0; i < itemCount; i++) {
    const name = `soak-${String(i).padStart(5, "0")}.png`;
    writeFileSync(join(seeds, name), pictureBytes());
  }
  plugin = await startPlugin("Soak Site", [], ["--seed-dir", seeds]);
  driver = await Driver.start();
  if (keep) driver.scratch.cleanup = () => console.log(`  application's scratch kept: ${driver.scratch.root}`);
  // What the application writes to its error output from here on (the tail is shown on FAIL).
  driver.process.stderr.on("data", (chunk) => {
    appErr.push(String(chunk));
    while (appErr.length > 200) appErr.shift();
  });
  await driver.command("POST", "/timeouts", { script: 600000 });
  await driver.waitFor(() => driver.execute("return !!document.querySelector('#app > *')"), "the page to mount", 60000);
  pid = appProcesses(driver.process.pid).app;
  if (!pid) throw new Error("the application's process was not found");
  const folder = join(driver.scratch.root, "Soak Sync");

  const invoke = async (cmd, args) => {
    const reply = await driver.invoke(cmd, args);
    if (!reply.ok) throw new Error(`${cmd} failed: ${reply.error}`);
    return reply.value;
  };
  const site = await invoke("connect_site", {
    input: { site_url: plugin.url, username: user, application_password: password, local_root: folder },
  });
  await invoke("update_site_settings", {
    siteId: site.id,
    input: { auto_sync_mode: "push_pull", local_delete_behavior: "download_again", remote_delete_behavior: "ask", remote_refresh_interval_seconds: 5 },
  });
  // The window starts again on the connected site with its saved settings, as after a restart.
  await driver.execute("setTimeout(() => location.reload(), 0)");
  await driver.waitFor(
    () => driver.execute("return document.querySelector('[data-testid=header-title]')?.textContent.trim() === 'Soak Site'"),
    "the site to be selected",
    60000,
  );
  say(`connected ${plugin.url}, automatic push and pull, pulse every 5 s; pid ${pid}`);

  const expected = { attachments: itemCount, localBytes: new Map(), remoteBytes: new Map() };
  const check = () => inStep({ driver, plugin, siteId: site.id, folder, expected });

  // Rest: in step twice in a row at least a pulse interval apart, or the time is up. Answers
  // the last check; ends the soak when the application has ended.
  async function rest(limitMs, what) {
    const end = Date.now() + limitMs;
    let last = null;
    let calm = 0;
    while (Date.now() < end) {
      if (!appState(driver, pid).alive) throw new Ended();
      last = await check().catch((error) => ({ problems: [String(error)], counts: null }));
      calm = last.problems.length === 0 ? calm + 1 : 0;
      if (calm >= 2) break;
      await sleep(calm > 0 ? 6000 : 3000);
    }
    say(`${what}: ${last?.problems.length === 0 ? "in step" : `not in step (${last?.problems[0]})`}`);
    return last;
  }

  // The first download of the whole library.
  stage = "the first download";
  await rest(15 * 60000, "first download");
  memory.pids = appProcesses(driver.process.pid);
  memory.first = memoryNow();

  // The items each side may change: half the library each, and what each side adds.
  const localPool = [];
  const remotePool = [];
  const first = await listMedia(driver, site.id);
  for (const [i, row] of (first.rows ?? []).entries()) {
    const path = isAbsolute(row.local_path) ? row.local_path : join(folder, row.local_path);
    if (i % 2 === 0) localPool.push(path);
    else remotePool.push(row.wp_attachment_id);
  }
  const deleted = new Set();
  const changesEnd = Date.now() + minutes * 60000;
  let round = 0;
  while (Date.now() < changesEnd) {
    round++;
    stage = `the changes (round ${round})`;
    const dice = random();
    if (dice < 0.3) {
      const path = join(folder, `soak-local-${round}.png`);
      const bytes = pictureBytes();
      writeFileSync(path, bytes);
      expected.localBytes.set(path, bytes);
      expected.attachments++;
      localPool.push(path);
      done.localAdded++;
    } else {
      const candidates = localPool.filter((path) => !deleted.has(path));
      const path = pick(candidates);
      if (dice < 0.85) {
        const bytes = pictureBytes();
        writeFileSync(path, bytes);
        expected.localBytes.set(path, bytes);
        done.localModified++;
      } else if (!expected.localBytes.has(path) && existsSync(path)) {
        // Downloaded again by the site's setting, with WordPress's bytes; left alone from now on.
        unlinkSync(path);
        deleted.add(path);
        done.localDeleted++;
      }
    }
    if (round % 2 === 0) {
      if (random() < 0.4) {
        const name = `soak-remote-${round}.png`;
        const bytes = pictureBytes();
        const made = await upload(plugin.url, "", name, bytes);
        expected.remoteBytes.set(made.id, bytes);
        expected.attachments++;
        remotePool.push(made.id);
        done.remoteAdded++;
      } else {
        const id = pick(remotePool);
        const bytes = pictureBytes();
        await upload(plugin.url, `/${id}/replace`, "replacement.png", bytes);
        expected.remoteBytes.set(id, bytes);
        done.remoteReplaced++;
      }
    }
    const now = appState(driver, pid);
    if (!now.alive) throw new Ended();
    if (round % Math.max(1, Math.round(60 / everySeconds)) === 0) say(`round ${round}: ${JSON.stringify(done)}; ${now.text}`);
    await sleep(everySeconds * 1000);
  }
  say(`changes made: ${JSON.stringify(done)}`);

  stage = "the rest after the changes";
  const last = await rest(settleMinutes * 60000, "after the changes");
  const app = appState(driver, pid);
  memory.last = memoryNow();
  const view = await pageView(driver).catch((error) => ({ error: String(error) }));
  const problems = [...last.problems];
  if (view?.found === false) problems.push("the page's state was not found");
  else if (view && !view.error && Object.keys(view.statuses).some((status) => status !== "synced"))
    problems.push(`the window shows ${JSON.stringify(view.statuses)}`);
  const exitStatus = await driver.closeWindowAndWaitForExit().catch((error) => String(error));
  if (exitStatus !== 0) problems.push(`closing the window ended the application with ${exitStatus}`);
  verdict = { problems, app, counts: last.counts, view, done, expected: expected.attachments, exitStatus };
} catch (error) {
  // A request to the window fails when the application has just ended: its launcher records
  // the status a moment later.
  let app = null;
  for (let i = 0; driver && pid && i < 20; i++) {
    app = appState(driver, pid);
    if (!app.alive && !app.text.startsWith("gone")) break;
    await sleep(100);
  }
  const problems = app && !app.alive ? [`the application ${app.text} during ${stage}`] : [];
  if (!(error instanceof Ended)) problems.push(`the soak stopped during ${stage}: ${error?.stack ?? error}`);
  verdict = { problems, app, done };
} finally {
  const minutesRun = ((Date.now() - started) / 60000).toFixed(1);
  const v = verdict ?? { problems: ["no verdict"] };
  console.log("");
  console.log(`soak ${v.problems.length === 0 ? "PASS" : "FAIL"} after ${minutesRun} min (seed ${seed}, ${itemCount} items, ${minutes} min of changes)`);
  if (v.app) console.log(`  application: ${v.app.text}${v.exitStatus === undefined ? "" : `; closed with status ${v.exitStatus}`}`);
  if (v.done) console.log(`  changes: ${JSON.stringify(v.done)}${v.expected ? `; ${v.expected} attachments expected` : ""}`);
  if (v.counts) {
    const c = v.counts;
    console.log(
      `  WordPress: ${c.attachments} attachments (${c.trash} in trash), ${(c.bytes / 1048576).toFixed(1)} MiB served; ` +
        `store: ${c.rows} rows ${JSON.stringify(c.statuses)}; sync folder: ${c.files} files`,
    );
  }
  const mib = (m) => (m ? `${m.rss.toFixed(0)} MiB (peak ${m.peak.toFixed(0)})` : "n/a");
  if (memory.first && memory.last)
    console.log(
      `  memory after the first download -> at the end: application ${mib(memory.first.app)} -> ${mib(memory.last.app)}, ` +
        `web process ${mib(memory.first.web)} -> ${mib(memory.last.web)}`,
    );
  if (v.view && !v.view.error) console.log(`  window: ${JSON.stringify(v.view.statuses)}; error toasts: ${JSON.stringify(v.view.errors)}`);
  for (const problem of v.problems) console.log(`  - ${problem}`);
  if (v.problems.length > 0 && appErr.length > 0) console.log(`  error output's last lines:\n${appErr.join("").split("\n").slice(-30).join("\n")}`);
  await driver?.stop().catch(() => undefined);
  await plugin?.stop();
  if (keep) console.log(`  scratch kept: ${scratch}`);
  else rmSync(scratch, { recursive: true, force: true });
  process.exitCode = v.problems.length === 0 ? 0 : 1;
}
