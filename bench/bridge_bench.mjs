// The command bridge: list_media of 10,000 items answered to the page, beside the floor of the
// same run (a round trip of the smallest reply plus parsing JSON text of the same size in the
// page). Run under a display, after building with -DAMBREL_WEBDRIVER=ON -DAMBREL_BUILD_BENCH=ON:
//
//   AMBREL_BIN=build/ambrel AMBREL_BRIDGE_SEED=build/bench/bench_bridge_seed xvfb-run -a node bench/bridge_bench.mjs

import { spawnSync } from "node:child_process";
import { join } from "node:path";
import { Driver } from "../tests/e2e/webdriver.mjs";

const count = 10000;
const runs = 15;

const driver = await Driver.start({
  env: {},
  beforeStart: (scratch) => {
    const seeded = spawnSync(process.env.AMBREL_BRIDGE_SEED, [join(scratch.env.XDG_DATA_HOME, "app.ambrel.companion"), String(count)], { encoding: "utf8" });
    if (seeded.status !== 0) throw new Error(`seeding failed: ${seeded.stderr}`);
  },
});
try {
  await driver.waitFor(() => driver.execute("return !!document.querySelector('#app > *')"), "the page");
  const figures = await driver.executeAsync(`
    const [runs, done] = arguments;
    const ipc = window.webkit.messageHandlers.ipc;
    const median = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    (async () => {
      const bridge = [], floor = [];
      let items = 0, text = "";
      for (let i = 0; i < runs; i++) {
        const start = performance.now();
        const list = await ipc.postMessage({ cmd: "list_media", args: { siteId: "bench-site" } });
        bridge.push(performance.now() - start);
        items = list.length;
        if (!text) text = JSON.stringify(list);
      }
      for (let i = 0; i < runs; i++) {
        const start = performance.now();
        await ipc.postMessage({ cmd: "no_such_command", args: {} }).catch(() => null);
        JSON.parse(text);
        floor.push(performance.now() - start);
      }
      done({ items, bytes: text.length, bridge: median(bridge), floor: median(floor) });
    })();`, [runs]);
  console.log(`list_media answered to the page: ${figures.items} items, ${figures.bytes} bytes of JSON`);
  console.log(`  median of ${runs}: ${figures.bridge.toFixed(1)} ms (target: under 100 ms)`);
  console.log(`  floor (empty round trip + JSON.parse of the same text): ${figures.floor.toFixed(1)} ms`);
  console.log(`  ratio: ${(figures.bridge / figures.floor).toFixed(2)}x`);
  await driver.closeWindowAndWaitForExit();
} finally {
  await driver.stop();
}
