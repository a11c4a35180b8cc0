// The window at rest: the share of a core the application's processes use (the application, its
// WebKit web process and network process) and the web process's memory over 30 idle seconds,
// for a synced library of 10,000 and of 100,000 items in "push" mode (the pulses scan the folder
// every 5 seconds and refresh from the plugin every 10), and for 10,000 items with a screenful
// of differences in sight (their status icons breathe). Beside the application's share stands
// its floor from the same run: the processor time of fetching and parsing the plugin's pages
// (the refresh's own work) as often as the window refreshed in those seconds.
//
// Run under a display and a Secret Service (the site's password lives in the keychain), after
// building with -DAMBREL_BUILD_TESTS=ON -DAMBREL_WEBDRIVER=ON -DAMBREL_BUILD_BENCH=ON:
//
//   AMBREL_BIN=build/ambrel AMBREL_BUILD=build xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- sh -c \
//     'echo | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec node bench/idle_bench.mjs [SCENARIO...]'
//
// SCENARIO is "10000", "100000" or "breathing" (all three by default). The seed is what a user
// has: the fake plugin serves the library's files, the sync folder holds them (for the breathing
// scenario all but the first 100, which are "Remote only"), and the library was refreshed,
// scanned and refreshed again (its rows certified) before the window opens. All of it lives in
// the benchmark's scratch folder and goes at the end.

import { spawn, spawnSync } from "node:child_process";
import { once } from "node:events";
import { closeSync, mkdtempSync, openSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appProcesses, cpuMs, memoryMiB } from "./processes.mjs";
import { Driver } from "../tests/e2e/webdriver.mjs";

const build = process.env.AMBREL_BUILD ?? "build";
const seedTool = join(build, "bench", "bench_idle_seed");
const pluginServer = join(build, "tests", "fake_plugin", "fake_plugin_server");
const [user, password] = ["editor", "abcd efgh ijkl mnop"]; // the seed tool's account
const idleSeconds = 30;
const settleSeconds = 15; // the first scan and the first refresh run before measuring
const scenarios = {
  10000: { count: 10000, remoteOnly: 0 },
  100000: { count: 100000, remoteOnly: 0 },
  breathing: { count: 10000, remoteOnly: 100 },
};
const chosen = process.argv.length > 2 ? process.argv.slice(2) : Object.keys(scenarios);

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const pct = (x) => `${(x * 100).toFixed(1)} %`;

function run(args, what) {
  const result = spawnSync(args[0], args.slice(1), { encoding: "utf8" });
  if (result.status !== 0) throw new Error(`${what} failed: ${result.stderr || result.error}`);
  return result.stdout;
}

// The fake plugin serving every file of `seeds`; answers the process, its site URL and the lines
// of its log so far (the first its URL, then one for each request it answered). The log goes to
// a file: nothing here has to read it while a seeding step runs.
async function startPlugin(seeds, log) {
  const out = openSync(log, "w");
  const server = spawn(pluginServer, ["--user", user, "--password", password, "--seed-dir", seeds, "--log-requests"], {
    stdio: ["ignore", out, "inherit"],
  });
  closeSync(out);
  const lines = () => readFileSync(log, "utf8").split("\n").slice(0, -1);
  for (let i = 0; lines().length === 0; i++) {
    if (server.exitCode !== null || i > 1200) throw new Error("the fake plugin did not start");
    await sleep(50);
  }
  return { server, url: lines()[0].trim(), requests: () => lines().slice(1) };
}

// The refreshes among the requests the plugin logged: each asks for the first page of the
// active list once.
const refreshesIn = (lines) =>
  lines.filter((line) => /^GET \/wp-json\/ambrel\/v1\/media\?/.test(line) && /[?&]page=1(&|$)/.test(line) && /[?&]status=active(&|$)/.test(line))
    .length;

// Processor time (ms) of each of the application's processes, and their sum.
function processorTimes(pids) {
  const times = { app: cpuMs(pids.app), web: cpuMs(pids.web), network: cpuMs(pids.network) };
  return { ...times, all: times.app + times.web + times.network };
}

async function measure(name) {
  const { count, remoteOnly } = scenarios[name];
  const scratch = mkdtempSync(join(tmpdir(), "ambrel-idle-"));
  const seeds = join(scratch, "seeds");
  let plugin = null;
  let driver = null;
  try {
    const seeding = Date.now();
    run([seedTool, "files", seeds, String(count)], "writing the seed files");
    plugin = await startPlugin(seeds, join(scratch, "plugin.log"));
    let library = "";
    driver = await Driver.start({
      beforeStart: (home) => {
        const data = join(home.env.XDG_DATA_HOME, "app.ambrel.companion");
        const root = join(home.root, "Bench Sync");
        library = run([seedTool, "library", data, root, seeds, plugin.url, String(remoteOnly)], "seeding the library");
      },
    });
    const seedSeconds = (Date.now() - seeding) / 1000;
    await driver.command("POST", "/timeouts", { script: 600000 });
    await driver.waitFor(() => driver.execute("return !!document.querySelector('.media-card')"), "the first cards", 300000);
    const pids = appProcesses(driver.process.pid);
    if (!pids.app || !pids.web) throw new Error(`the application's processes were not found: ${JSON.stringify(pids)}`);
    await sleep(settleSeconds * 1000);

    const requestsBefore = plugin.requests().length;
    const before = processorTimes(pids);
    const began = performance.now();
    const memory = [];
    while (performance.now() - began < idleSeconds * 1000) {
      memory.push(memoryMiB(pids.web)?.rss ?? 0);
      await sleep(1000);
    }
    const after = processorTimes(pids);
    const seconds = (performance.now() - began) / 1000;
    const end = memoryMiB(pids.web);
    const refreshes = refreshesIn(plugin.requests().slice(requestsBefore));
    const page = await driver.execute(`return {
      breathing: [...document.querySelectorAll(".animate-status-breathe")].filter((icon) => {
        const box = icon.getBoundingClientRect();
        return box.bottom > 0 && box.top < innerHeight && box.width > 0;
      }).length,
      visible: document.visibilityState,
      focused: document.hasFocus(),
    }`);
    await driver.closeWindowAndWaitForExit();

    // The floor: the plugin's pages fetched and parsed as often as the window refreshed.
    const floor = refreshes > 0 ? run([seedTool, "floor", plugin.url, String(refreshes)], "the floor").trim().split(" ") : null;
    const share = (key) => (after[key] - before[key]) / 1000 / seconds;
    return { seedSeconds, library, seconds, share, memory, end, page, refreshes, floorShare: floor ? Number(floor[0]) / seconds : null };
  } finally {
    await driver?.stop();
    if (plugin) {
      plugin.server.kill("SIGTERM");
      if (plugin.server.exitCode === null) await once(plugin.server, "exit");
    }
    rmSync(scratch, { recursive: true, force: true });
  }
}

const load = () => readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");
for (const name of chosen) {
  const loadBefore = load();
  const r = await measure(name);
  const { count, remoteOnly } = scenarios[name];
  console.log(
    `idle, ${count.toLocaleString("en-US")} items${remoteOnly ? `, the first ${remoteOnly} "Remote only"` : ""}, push mode ` +
      `(seeded in ${r.seedSeconds.toFixed(1)} s; load ${loadBefore} before, ${load()} after):`,
  );
  console.log(`  library: ${r.library.trim().split("\n").join(", ")}`);
  console.log(
    `  over ${r.seconds.toFixed(1)} idle s: ${r.refreshes} refreshes from the plugin; window ${r.page.visible}, ` +
      `${r.page.focused ? "focused" : "not focused"}; ${r.page.breathing} breathing icons in sight`,
  );
  console.log(
    `  share of a core: web process ${pct(r.share("web"))} (target: ${remoteOnly ? "10 %" : "2 %"}), ` +
      `application ${pct(r.share("app"))}, network process ${pct(r.share("network"))}, all ${pct(r.share("all"))}`,
  );
  if (r.floorShare !== null)
    console.log(
      `  floor, the plugin's pages fetched and parsed ${r.refreshes} times (as the window refreshed): ${pct(r.floorShare)}; ` +
        `application ${(r.share("app") / r.floorShare).toFixed(2)}x the floor (target: 1.5x)`,
    );
  else console.log("  floor: the window did not refresh while measured");
  const rss = r.memory.filter((x) => x > 0);
  console.log(
    `  web process memory: ${rss[0]?.toFixed(0)} MiB at the start, ${rss.at(-1)?.toFixed(0)} MiB at the end, ` +
      `lowest ${Math.min(...rss).toFixed(0)}, highest ${Math.max(...rss).toFixed(0)}, peak of its life ${r.end?.peak.toFixed(0) ?? "n/a"} MiB ` +
      `(target: under 1024 MiB, flat while idle)`,
  );
}
