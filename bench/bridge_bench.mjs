// The command bridge: list_media of 10,000 items answered to the page, as one answer and in
// the parts the page reads it in, each beside the floor of the same run (round trips of the
// smallest reply plus parsing JSON text of the same size in the page), and the answer of an idle
// pulse that asks only for what changed. Run under a display, after building with -DAMBREL_WEBDRIVER=ON -DAMBREL_BUILD_BENCH=ON:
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
      const empty = () => ipc.postMessage({ cmd: "no_such_command", args: {} }).catch(() => null);
      // The whole list as one answer (the command as called without the page's counter).
      // The first call reads the store; the others find the text kept since.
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
        await empty();
        JSON.parse(text);
        floor.push(performance.now() - start);
      }
      // The list as the page reads it: a first part of 300 rows, then parts of 2,000. Asked again
      // while nothing changed, the core answers the text it kept; parts of other sizes (301 and
      // 2,001 rows, 302 and 2,002, ...) are questions it has not seen, read from the store.
      const readParts = async (firstRows, rest) => {
        const start = performance.now();
        let answer = await ipc.postMessage({ cmd: "list_media", args: { siteId: "bench-site", since: 0, limit: firstRows } });
        const firstTime = performance.now() - start;
        const answers = [answer];
        let count = answer.changed.length;
        const counter = answer.change_counter;
        while (answer.next !== null) {
          answer = await ipc.postMessage({
            cmd: "list_media", args: { siteId: "bench-site", since: 0, after: answer.next, limit: rest },
          });
          answers.push(answer);
          count += answer.changed.length;
        }
        // The texts for the floor are made once the clock has stopped.
        return { first: firstTime, all: performance.now() - start, answers, count, counter };
      };
      const first = [], all = [], partsFloor = [], firstFloor = [], coldFirst = [], coldAll = [];
      let parts = [], counter = 0, rows = 0;
      for (let i = 0; i < runs; i++) {
        await quiet(2);
        const read = await readParts(300, 2000);
        first.push(read.first);
        all.push(read.all);
        if (!parts.length) parts = read.answers.map((answer) => JSON.stringify(answer));
        rows = read.count;
        counter = read.counter;
      }
      for (let i = 1; i <= 5; i++) {
        await quiet(2);
        const read = await readParts(300 + i, 2000 + i);
        coldFirst.push(read.first);
        coldAll.push(read.all);
      }
      for (let i = 0; i < runs; i++) {
        await quiet(2);
        let start = performance.now();
        await empty();
        JSON.parse(parts[0]);
        firstFloor.push(performance.now() - start);
        start = performance.now();
        for (const part of parts) {
          await empty();
          JSON.parse(part);
        }
        partsFloor.push(performance.now() - start);
      }
      // An idle pulse's answer: nothing changed since the counter held.
      const idle = [];
      let idleBytes = 0;
      for (let i = 0; i < runs; i++) {
        await quiet(2);
        const start = performance.now();
        const answer = await ipc.postMessage({ cmd: "list_media", args: { siteId: "bench-site", since: counter } });
        idle.push(performance.now() - start);
        idleBytes = JSON.stringify(answer).length;
      }
      done({
        items, bytes: text.length, fastest: Math.min(...bridge), bridge: median(bridge), floor: median(floor),
        coldWhole: bridge[0], coldFirst: median(coldFirst), coldAll: median(coldAll),
        rows, parts: parts.length, partBytes: parts.reduce((sum, part) => sum + part.length, 0),
        first: median(first), firstFloor: median(firstFloor), all: median(all), partsFloor: median(partsFloor),
        idle: median(idle), idleBytes,
      });
    })().catch((error) => done({ error: String(error) }));`, [runs]);
  if (figures.error) throw new Error(figures.error);
  const ms = (value) => `${value.toFixed(1)} ms`;
  console.log(`list_media, whole list in one answer: ${figures.items} items, ${figures.bytes} bytes of JSON`);
  console.log(`  median of ${runs}: ${ms(figures.bridge)}, fastest: ${ms(figures.fastest)}`);
  console.log(`  floor (empty round trip + JSON.parse of the same text): ${ms(figures.floor)}; ratio ${(figures.bridge / figures.floor).toFixed(2)}x`);
  console.log(`  the first call, read from the store: ${ms(figures.coldWhole)} (ratio ${(figures.coldWhole / figures.floor).toFixed(2)}x)`);
  console.log(`list_media as the page reads it: ${figures.rows} rows in ${figures.parts} parts, ${figures.partBytes} bytes`);
  console.log(`  first part (a screenful and more) in sight: ${ms(figures.first)} (floor ${ms(figures.firstFloor)})`);
  console.log(`  every part: ${ms(figures.all)} (target: under 100 ms; floor, a round trip + parse per part: ${ms(figures.partsFloor)}; ratio ${(figures.all / figures.partsFloor).toFixed(2)}x)`);
  console.log(`  read from the store (parts of sizes not asked before, median of 5): first part ${ms(figures.coldFirst)}, every part ${ms(figures.coldAll)} (ratio ${(figures.coldAll / figures.partsFloor).toFixed(2)}x)`);
  console.log(`  an idle pulse's answer (nothing changed since the counter): ${ms(figures.idle)}, ${figures.idleBytes} bytes`);
  await driver.closeWindowAndWaitForExit();
} finally {
  await driver.stop();
}
