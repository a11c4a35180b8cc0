// The command bridge: list_media of 10,000 items answered to the page, beside the floor of the
// same run (a round trip of the smallest reply plus parsing JSON text of the same size in the
// page). Run under a display, after building with -DAMBREL_WEBDRIVER=ON -DAMBREL_BUILD_BENCH=ON:
//
//   AMBREL_BIN=build/ambrel AMBREL_GRID_SEED=build/bench/bench_grid_seed xvfb-run -a node bench/bridge_bench.mjs
//
// The seed is the grid benchmark's, a library as a user has it: the images exist in a sync
// folder inside the benchmark's scratch folder, which goes when the benchmark ends. The page
// rescans the folder every few seconds: each timed call waits until such work is over (small
// round trips answer quickly again), else it measures the page's own work. bench_bridge_steps
// times the core's side of the command step by step.

import { spawnSync } from "node:child_process";
import { join } from "node:path";
import { Driver } from "../tests/e2e/webdriver.mjs";

const count = 10000;
const runs = 15;

const driver = await Driver.start({
  env: {},
  beforeStart: (scratch) => {
    const data = join(scratch.env.XDG_DATA_HOME, "app.ambrel.companion");
    const seeded = spawnSync(process.env.AMBREL_GRID_SEED, [data, join(scratch.root, "Bench Sync"), String(count)], { encoding: "utf8" });
    if (seeded.status !== 0) throw new Error(`seeding failed: ${seeded.stderr}`);
  },
});
try {
  await driver.waitFor(() => driver.execute("return !!document.querySelector('#app > *')"), "the page");
  await driver.command("POST", "/timeouts", { script: 300000 });
  const figures = await driver.executeAsync(`
    const [runs, done] = arguments;
    const ipc = window.webkit.messageHandlers.ipc;
    const median = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
    (async () => {
      // Quiet: small round trips in a row answered within 20 ms each.
      const quiet = async (needed) => {
        for (let calm = 0, tries = 0; calm < needed; tries++) {
          if (tries > 600) throw new Error("the page never became quiet");
          const start = performance.now();
          await ipc.postMessage({ cmd: "list_sites", args: {} });
          calm = performance.now() - start < 20 ? calm + 1 : 0;
          await sleep(20);
        }
      };
      await quiet(5);
      const bridge = [], floor = [];
      let items = 0, text = "";
      for (let i = 0; i < runs; i++) {
        await quiet(2);
        const start = performance.now();
        const list = await ipc.postMessage({ cmd: "list_media", args: { siteId: "bench-site" } });
        bridge.push(performance.now() - start);
        if (!Array.isArray(list)) throw new Error("the reply reached the page unparsed: " + typeof list);
        items = list.length;
        if (!text) text = JSON.stringify(list);
      }
      for (let i = 0; i < runs; i++) {
        await quiet(2);
        const start = performance.now();
        await ipc.postMessage({ cmd: "no_such_command", args: {} }).catch(() => null);
        JSON.parse(text);
        floor.push(performance.now() - start);
      }
      done({ items, bytes: text.length, fastest: Math.min(...bridge), bridge: median(bridge), floor: median(floor) });
    })().catch((error) => done({ error: String(error) }));`, [runs]);
  if (figures.error) throw new Error(figures.error);
  console.log(`list_media answered to the page: ${figures.items} items, ${figures.bytes} bytes of JSON`);
  console.log(`  median of ${runs}: ${figures.bridge.toFixed(1)} ms (target: under 100 ms), fastest: ${figures.fastest.toFixed(1)} ms`);
  console.log(`  floor (empty round trip + JSON.parse of the same text): ${figures.floor.toFixed(1)} ms`);
  console.log(`  ratio: ${(figures.bridge / figures.floor).toFixed(2)}x`);
  await driver.closeWindowAndWaitForExit();
} finally {
  await driver.stop();
}
