// list_media of 10,000 items to the page, as the page reads it, beside the floor of the same run.
// The page fetches the list from the application's own address, its rows as arrays of values, and
// reads each answer as it arrives (ui/src/bridge/list-answer.ts, run here as the page runs it): a
// first part of 300 rows (the first screen of cards), then parts of 2,000, each asked for while
// the one before is still arriving. The floor is an empty round trip of the same kind for each
// answer plus JSON.parse of the same texts. Beside it: what carrying the answers, the page's
// reader and JSON.parse each take alone, the whole list in one answer, fetched and over the
// bridge (as the page read it before, and as a page from the development server still does: the
// message posted to the application's address, its answer read as one text), and an idle pulse's
// answer over the bridge. Run under a display, after building with -DAMBREL_WEBDRIVER=ON -DAMBREL_BUILD_BENCH=ON:
//
//   AMBREL_BIN=build/ambrel AMBREL_GRID_SEED=build/bench/bench_grid_seed xvfb-run -a node bench/bridge_bench.mjs
//
// The seed is the grid benchmark's, a library as a user has it: the images exist in a sync
// folder inside the benchmark's scratch folder, which goes when the benchmark ends. The page
// rescans the folder every few seconds: each timed call waits until such work is over (small
// round trips answer quickly again), else it measures the page's own work. The machine's load
// (uptime) is printed before and after. bench_bridge_steps times the core's side step by step.

import { spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { loadavg } from "node:os";
import { join } from "node:path";
import { Driver } from "../tests/e2e/webdriver.mjs";

const count = Number(process.env.AMBREL_BRIDGE_ITEMS ?? 10000);
const runs = 15;

// The page's own reader, made plain JavaScript by the interface's TypeScript.
const ts = createRequire(new URL("../ui/package.json", import.meta.url))("typescript");
const readerSource = readFileSync(new URL("../ui/src/bridge/list-answer.ts", import.meta.url), "utf8");
const reader = ts.transpileModule(readerSource, {
  compilerOptions: { module: ts.ModuleKind.CommonJS, target: ts.ScriptTarget.ES2022 },
}).outputText;

const load = () => loadavg()[0].toFixed(2);
const loadBefore = load();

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
  await driver.execute(
    `const exports = {}; ${reader}; window.__readListAnswer = exports.readListAnswer; window.__readListParts = exports.readListParts;`,
  );
  await driver.command("POST", "/timeouts", { script: 300000 });
  const figures = await driver.executeAsync(`
    const [runs, done] = arguments;
    const ipc = window.webkit.messageHandlers.ipc;
    const readListAnswer = window.__readListAnswer;
    const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
    const site = "bench-site";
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
      // As the page fetches an answer (bridge/shell.ts), and the same read whole before parsing.
      const address = (args) => "/commands/list_media?args=" + encodeURIComponent(JSON.stringify(args));
      const fetched = async (args) => {
        const response = await fetch(address(args), { cache: "no-store" });
        if (!response.ok) throw new Error(await response.text());
        return readListAnswer(response.body);
      };
      const fetchedText = async (args) => (await fetch(address(args), { cache: "no-store" })).text();
      const emptyFetch = () => fetch("/commands/no_such_command", { cache: "no-store" }).then((r) => r.text());
      const emptyBridge = () => ipc.postMessage({ cmd: "no_such_command", args: {} }).catch(() => null);

      // The page's load of a site's list (flows/sites.ts): the first part, shown at once, then parts
      // of 2,000 rows, each asked for as soon as the one before names where it ends. Asked again
      // while nothing changed the core answers the texts it kept; with parts of other sizes (301
      // and 2,001 rows, 302 and 2,002, ...) every answer is read from the store.
      const readListParts = window.__readListParts;
      const body = async (args) => {
        const response = await fetch(address(args), { cache: "no-store" });
        if (!response.ok) throw new Error(await response.text());
        return response.body;
      };
      const pageLoad = async (firstRows, partRows) => {
        const start = performance.now();
        const first = await fetched({ siteId: site, since: 0, limit: firstRows, rowValues: true });
        const firstScreen = performance.now() - start;
        let rows = first.changed.length;
        if (first.next !== null) {
          const ask = (after) => body({ siteId: site, since: 0, limit: partRows, rowValues: true, after });
          for await (const part of readListParts(ask, first.next)) rows += part.changed.length;
        }
        return { firstScreen, all: performance.now() - start, rows };
      };
      await quiet(5);
      // The texts for the floors, read once before the clock runs.
      const texts = [];
      for (let args = { siteId: site, since: 0, limit: 300, rowValues: true }; ; ) {
        const text = await fetchedText(args);
        texts.push(text);
        const answer = JSON.parse(text);
        if (answer.next === null) break;
        args = { siteId: site, since: 0, limit: 2000, rowValues: true, after: answer.next };
      }
      const wholeText = await fetchedText({ siteId: site });
      // Each round measures every way once, so that the machine's ups and downs fall on all alike.
      // The core answers the texts it kept since the first round.
      const kept = { first: [], all: [] }, floor = { first: [], all: [] };
      // Where the page's time goes: the same answers only carried (read whole as bytes, one after
      // another), only read by the page's reader (their bytes from memory, in chunks of the size
      // the web view hands over), and only parsed.
      const parts = { transfer: [], reader: [], parse: [] };
      const bytesOf = texts.map((text) => new TextEncoder().encode(text));
      const fromMemory = (bytes) => {
        let at = 0;
        return new ReadableStream({
          pull(controller) {
            if (at >= bytes.length) return controller.close();
            controller.enqueue(bytes.slice(at, at + 65536));
            at += 65536;
          },
        });
      };
      const partArgs = [];
      for (let i = 0; i < texts.length; i++) {
        const after = i === 0 ? undefined : JSON.parse(texts[i - 1]).next;
        partArgs.push({ siteId: site, since: 0, limit: i === 0 ? 300 : 2000, rowValues: true, ...(after ? { after } : {}) });
      }
      const whole = { fetched: [], bridge: [], fetchFloor: [], bridgeFloor: [] };
      let rows = 0;
      const timed = async (series, work) => {
        await quiet(2);
        const start = performance.now();
        await work();
        series.push(performance.now() - start);
      };
      for (let i = 0; i < runs; i++) {
        await quiet(2);
        const read = await pageLoad(300, 2000);
        kept.first.push(read.firstScreen);
        kept.all.push(read.all);
        rows = read.rows;
        await quiet(2);
        let start = performance.now();
        await emptyFetch();
        JSON.parse(texts[0]);
        floor.first.push(performance.now() - start);
        for (const text of texts.slice(1)) {
          await emptyFetch();
          JSON.parse(text);
        }
        floor.all.push(performance.now() - start);
        await timed(whole.fetched, () => fetched({ siteId: site }));
        await timed(whole.bridge, () => ipc.postMessage({ cmd: "list_media", args: { siteId: site } }));
        await timed(whole.fetchFloor, async () => (await emptyFetch(), JSON.parse(wholeText)));
        await timed(whole.bridgeFloor, async () => (await emptyBridge(), JSON.parse(wholeText)));
        await timed(parts.transfer, async () => {
          for (const args of partArgs) await (await fetch(address(args), { cache: "no-store" })).arrayBuffer();
        });
        await timed(parts.reader, async () => {
          for (const bytes of bytesOf) await readListAnswer(fromMemory(bytes));
        });
        await timed(parts.parse, async () => {
          for (const text of texts) JSON.parse(text);
        });
      }
      // Read from the store: a first part of another size (301 rows, 302, ...) makes every answer
      // a question the core has not kept.
      const cold = { first: [], all: [] };
      for (let i = 1; i <= 5; i++) {
        await quiet(2);
        const read = await pageLoad(300 + i, 2000 + i);
        cold.first.push(read.firstScreen);
        cold.all.push(read.all);
      }

      // An idle pulse's answer over the bridge: nothing changed since the counter held.
      const counter = (await fetched({ siteId: site, since: 0, limit: 1 })).change_counter;
      const idle = [];
      let idleBytes = 0;
      for (let i = 0; i < runs; i++) {
        await quiet(2);
        const start = performance.now();
        const answer = await ipc.postMessage({ cmd: "list_media", args: { siteId: site, since: counter } });
        idle.push(performance.now() - start);
        idleBytes = JSON.stringify(answer).length;
      }
      const m = (series) => Object.fromEntries(Object.entries(series).map(([key, xs]) => [key, median(xs)]));
      done({
        rows, requests: texts.length, bytes: texts.reduce((sum, text) => sum + text.length, 0), wholeBytes: wholeText.length,
        kept: m(kept), cold: m(cold), floor: m(floor), whole: m(whole), parts: m(parts), idle: median(idle), idleBytes,
      });
    })().catch((error) => done({ error: String(error) }));`, [runs]);
  if (figures.error) throw new Error(figures.error);
  const ms = (value) => `${value.toFixed(1)} ms`;
  const ratio = (value, floor) => `${(value / floor).toFixed(2)}x`;
  const { kept, cold, floor, whole } = figures;
  console.log(`load (1 min) before: ${loadBefore}, after: ${load()}`);
  console.log(`list_media as the page reads it: ${figures.rows} rows in ${figures.requests} fetched answers, ${figures.bytes} bytes (rows as values)`);
  console.log(`  first screen (first part of 300 rows): ${ms(kept.first)} kept text, ${ms(cold.first)} read from the store; floor ${ms(floor.first)}`);
  console.log(`  whole list, kept text: ${ms(kept.all)} (goal: 100 ms; floor, an empty fetch per answer + JSON.parse of the same texts: ${ms(floor.all)}; ratio ${ratio(kept.all, floor.all)})`);
  console.log(`  whole list, read from the store (median of 5): ${ms(cold.all)} (ratio ${ratio(cold.all, floor.all)})`);
  console.log(`  of which, each alone: carrying the answers (read whole as bytes, one after another) ${ms(figures.parts.transfer)}; ` +
    `the page's reader over the same bytes in memory ${ms(figures.parts.reader)}; JSON.parse of the texts ${ms(figures.parts.parse)}; ` +
    `the store's side: bench_bridge_steps`);
  console.log(`the whole list in one answer, ${figures.wholeBytes} bytes, kept text:`);
  console.log(`  fetched, read as it arrives: ${ms(whole.fetched)} (floor, empty fetch + JSON.parse: ${ms(whole.fetchFloor)}; ratio ${ratio(whole.fetched, whole.fetchFloor)})`);
  console.log(`  over the bridge, one text: ${ms(whole.bridge)} (floor, empty bridge round trip + JSON.parse: ${ms(whole.bridgeFloor)}; ratio ${ratio(whole.bridge, whole.bridgeFloor)})`);
  console.log(`an idle pulse's answer (nothing changed since the counter): ${ms(figures.idle)}, ${figures.idleBytes} bytes`);
  await driver.closeWindowAndWaitForExit();
} finally {
  await driver.stop();
}
