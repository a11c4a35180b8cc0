// Start-up: from the process start to the window shown and to the page loaded, over several
// starts, beside the floor of the same run (the time to start and map a bare GTK window).
// Run under a display, after building with -DAMBREL_WEBDRIVER=ON:
//
//   AMBREL_BIN=build/ambrel AMBREL_DRAG_SOURCE=build/src/shell/e2e_drag_source xvfb-run -a node bench/startup_bench.mjs

import { spawn, spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { Driver, scratchHome } from "../tests/e2e/webdriver.mjs";

const runs = 5;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const nowNs = () => BigInt(Date.now()) * 1000000n;
const visible = (name) => spawnSync("xdotool", ["search", "--onlyvisible", "--name", name]).status === 0;

async function waitVisible(name) {
  for (;;) {
    if (visible(name)) return nowNs();
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
}

const shown = [], loaded = [], floor = [];
for (let i = 0; i < runs; i++) {
  const scratch = scratchHome();
  const startFile = join(scratch.root, "started");
  const driverPromise = Driver.start({ env: { AMBREL_START_FILE: startFile } });
  const windowAt = await waitVisible("^Ambrel$");
  const driver = await driverPromise;
  await driver.waitFor(() => driver.execute("return document.readyState === 'complete'"), "the page");
  const loadEnd = await driver.execute(
    "const n = performance.getEntriesByType('navigation')[0]; return performance.timeOrigin + n.loadEventEnd;");
  const started = BigInt(readFileSync(startFile, "utf8").trim());
  shown.push(Number(windowAt - started) / 1e6);
  loaded.push(loadEnd - Number(started / 1000000n));
  await driver.closeWindowAndWaitForExit();
  await driver.stop();
  scratch.cleanup();

  // The floor: a bare GTK window (the drag-source helper) from its start to shown.
  const t0 = nowNs();
  const bare = spawn(process.env.AMBREL_DRAG_SOURCE, ["0", "0", "/tmp"], { stdio: "ignore" });
  await new Promise((resolve) => setTimeout(resolve, 0));
  for (;;) {
    if (spawnSync("xdotool", ["search", "--onlyvisible", "--pid", String(bare.pid)]).status === 0) break;
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
  floor.push(Number(nowNs() - t0) / 1e6);
  bare.kill();
}
console.log(`start-up, median of ${runs} (WebDriver's session set-up included):`);
console.log(`  window shown: ${median(shown).toFixed(0)} ms (target: 500 ms)`);
console.log(`  page loaded:  ${median(loaded).toFixed(0)} ms (target: 1000 ms)`);
console.log(`  floor, a bare GTK window shown: ${median(floor).toFixed(0)} ms`);
