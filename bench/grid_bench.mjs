// The library grid at scale, in the real window, for 1,000, 10,000 and 100,000 items: the time
// from the list reaching the page to the first cards (in the page, then painted), the frame
// intervals while the grid scrolls, select-all (Ctrl+A) and clear to the next painted frame, and
// the memory of the web process. Each figure stands beside its floor from the same run: a
// one-dot change to the next painted frame; for select-all, the same border given directly to
// the cards in the page (and, for reference, that change with a dot in the window's far corner:
// as large a repaint as select-all's); for scrolling, an empty scroller over the grid's own scroll
// area (its place and size) and as tall, scrolled the same way (and, for reference, the same
// scrolling with the cards hidden). Run under a display, after building with -DAMBREL_WEBDRIVER=ON
// -DAMBREL_BUILD_BENCH=ON:
//
//   AMBREL_BIN=build/ambrel AMBREL_GRID_SEED=build/bench/bench_grid_seed xvfb-run -a node bench/grid_bench.mjs [COUNT...]
//
// The seed is what a user has: the images exist in a sync folder inside the benchmark's scratch
// folder, stored with the facts the folder scan reads and the stamps its first scan kept (the
// first pulses do not read every file again), and all of it is removed at the end. The
// window opens on an empty site; the benchmark then chooses the seeded site in the site switcher,
// so the list is loaded and drawn as when a user switches sites. The page rescans the folder
// every few seconds, and the window paints nothing while its thread runs a scan; each
// measurement waits for a quiet page (frames at their idle pace) first.

import { spawnSync } from "node:child_process";
import { join } from "node:path";
import { webProcessCpu, webProcessMemory } from "./processes.mjs";
import { Driver } from "../tests/e2e/webdriver.mjs";
import { click } from "../tests/e2e/plugin.mjs";

const counts = process.argv.length > 2 ? process.argv.slice(2).map(Number) : [1000, 10000, 100000];
const scrollFrames = 180;
const scrollStep = 120; // px a frame, a wheel notch a frame: a new row every other frame or so
const selectRuns = 5;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const percentile = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))];
const ms = (x) => `${x.toFixed(1)} ms`;

// Page-side helpers, installed once: frame waits, a quiet-page wait, the frame-interval recorder.
const pageHelpers = `
  window.__bench = {
    frame: () => new Promise((resolve) => requestAnimationFrame(() => resolve(performance.now()))),
    // Until ten frames in a row came at the idle pace (none longer than 50 ms).
    async quiet() {
      const end = performance.now() + 120000;
      for (let calm = 0, last = await this.frame(); calm < 10; ) {
        if (performance.now() > end) throw new Error("the page never became quiet");
        const now = await this.frame();
        calm = now - last < 50 ? calm + 1 : 0;
        last = now;
      }
    },
    // A change's own work in the page (to the end of the task that makes it and of the updates
    // it schedules) and the time to the end of the next painted frame, the frame after the next.
    async nextPainted(change) {
      const start = performance.now();
      change();
      await new Promise((resolve) => {
        const channel = new MessageChannel();
        channel.port1.onmessage = resolve;
        channel.port2.postMessage(null);
      });
      const work = performance.now() - start;
      await this.frame();
      return { work, painted: (await this.frame()) - start };
    },
    async intervals(frames, step, selector = '[data-testid="media-scroller"]') {
      const scroller = document.querySelector(selector);
      const out = [];
      let direction = 1, last = await this.frame();
      while (out.length < frames) {
        if (step) {
          const next = scroller.scrollTop + step * direction;
          if (next < 0 || next + scroller.clientHeight > scroller.scrollHeight) direction = -direction;
          scroller.scrollTop += step * direction;
        }
        const now = await this.frame();
        out.push(now - last);
        last = now;
      }
      return out;
    },
  };`;

// Runs an async page script (its body may await; it answers through `done`).
async function inPage(driver, body, args = []) {
  const answer = await driver.executeAsync(
    `const done = arguments[arguments.length - 1]; const args = [...arguments].slice(0, -1);
     (async () => { ${body} })().then((value) => done({ value }), (error) => done({ error: String(error) }));`,
    args,
  );
  if (answer.error) throw new Error(answer.error);
  return answer.value;
}

async function measure(count) {
  let seedSeconds = 0;
  const driver = await Driver.start({
    beforeStart: (scratch) => {
      const started = Date.now();
      const data = join(scratch.env.XDG_DATA_HOME, "app.ambrel.companion");
      const seeded = spawnSync(process.env.AMBREL_GRID_SEED, [data, join(scratch.root, "Bench Sync"), String(count)], { encoding: "utf8" });
      if (seeded.status !== 0) throw new Error(`seeding failed: ${seeded.stderr}`);
      seedSeconds = (Date.now() - started) / 1000;
    },
  });
  try {
    await driver.command("POST", "/timeouts", { script: 600000 });
    await driver.waitFor(
      () => driver.execute("return document.body.innerText.includes('No media in this view')"),
      "the window on the empty site",
      60000,
    );
    // The list reaches the page when the bridge has parsed it: the parse of the seeded site's
    // items (the list, or its first part) is noted, then the first frame that holds cards, then
    // its paint.
    await driver.execute(`${pageHelpers}
      const parse = JSON.parse;
      const grid = (window.__grid = { listAt: 0, builtAt: 0, cardsAt: 0, paintedAt: 0 });
      let siteColumn = -1;
      JSON.parse = function (text, reviver) {
        const value = parse.call(this, text, reviver);
        // The whole list, the first part of it given as changes, or the first batch of its rows
        // read as they arrive: records, or arrays of values in the order of the answer's columns.
        if (Array.isArray(value?.columns)) siteColumn = value.columns.indexOf("site_id");
        const rows = Array.isArray(value) ? value : Array.isArray(value?.changed) ? value.changed : null;
        const first = rows?.[0];
        const site = Array.isArray(first) ? first[siteColumn] : first?.site_id;
        if (!grid.listAt && site === "bench-site") grid.listAt = performance.now();
        return value;
      };
      // The cards in the page (the page's own work), then the frame that holds them, then its paint.
      const built = new MutationObserver(() => {
        if (grid.listAt && document.querySelector(".media-card")) {
          grid.builtAt = performance.now();
          built.disconnect();
        }
      });
      built.observe(document.body, { childList: true, subtree: true });
      const watch = () => requestAnimationFrame(() => {
        if (grid.builtAt && !grid.cardsAt) grid.cardsAt = performance.now();
        else if (grid.cardsAt) return void (grid.paintedAt = performance.now());
        watch();
      });
      watch();`);
    await click(driver, "button[aria-label='Open site selector']");
    await click(driver, "[role=option][aria-selected=false]");
    const grid = await driver.waitFor(
      () => driver.execute("return window.__grid.paintedAt ? window.__grid : null"),
      "the first painted cards",
      300000,
    );
    const firstCards = { built: grid.builtAt - grid.listAt, painted: grid.paintedAt - grid.listAt };
    const memoryLoaded = webProcessMemory(driver.process.pid);

    // The floor of a change to the next painted frame: a dot that changes colour.
    const floor = await inPage(driver, `
      await window.__bench.quiet();
      const dot = document.createElement("div");
      dot.style.cssText = "position:fixed;left:0;top:0;width:4px;height:4px;z-index:99";
      document.body.appendChild(dot);
      const runs = [];
      for (let i = 0; i < 5; i++) runs.push(await window.__bench.nextPainted(() => (dot.style.background = i % 2 ? "red" : "blue")));
      dot.remove();
      return runs;`);
    const cardsInPage = await driver.execute("return document.querySelectorAll('.media-card').length");

    // Scrolling, and its floors: an empty scroller laid over the grid's scroll area (the same place
    // and size, so it repaints as much of the window), as tall as the grid, scrolled the same way
    // (the web view's own cost of scrolling that area), and the same
    // scrolling with the cards hidden (the scroll area, its bar and the rows still move). Beside
    // the frame intervals, the web process's processor time a frame, which the machine's other
    // load changes less.
    const scroll = async (mode) => {
      const before = webProcessCpu(driver.process.pid);
      const intervals = await inPage(
        driver,
        `const [frames, step, mode] = args;
         const style = document.createElement("style");
         style.textContent = mode === "hidden" ? ".media-card { visibility: hidden; }" : "";
         document.head.appendChild(style);
         const empty = document.createElement("div");
         if (mode === "empty") {
           const scroller = document.querySelector('[data-testid="media-scroller"]');
           const area = scroller.getBoundingClientRect();
           empty.id = "bench-empty-scroller";
           empty.style.cssText = "position:fixed;overflow:auto;z-index:2147483647;background:#fff;" +
             "left:" + area.left + "px;top:" + area.top + "px;width:" + area.width + "px;height:" + area.height + "px";
           empty.innerHTML = '<div style="height:' + scroller.scrollHeight + 'px"></div>';
           document.body.appendChild(empty);
         }
         try {
           await window.__bench.quiet();
           return await window.__bench.intervals(frames, step, mode === "empty" ? "#bench-empty-scroller" : undefined);
         } finally {
           style.remove();
           empty.remove();
         }`,
        [scrollFrames, scrollStep, mode],
      );
      return { intervals, cpu: (webProcessCpu(driver.process.pid) - before) / scrollFrames };
    };
    const scrolling = await scroll("cards");
    const scrollFloor = await scroll("empty");
    const scrollHidden = await scroll("hidden");
    const memoryScrolled = webProcessMemory(driver.process.pid);

    // Select all with Ctrl+A on the first card in sight, then clear with a click between cards;
    // each answered once the summary shows the count, to the end of the next painted frame.
    const selection = await inPage(
      driver,
      `
      const [count, runs] = args;
      const scroller = document.querySelector('[data-testid="media-scroller"]');
      scroller.scrollTop = 0;
      const selectAll = [], clear = [];
      const summary = () => document.body.innerText.includes(count.toLocaleString("en-US") + " files selected") ||
        document.body.innerText.includes(count + " files selected");
      for (let i = 0; i < runs; i++) {
        await window.__bench.quiet();
        const card = document.querySelector(".media-card");
        card.focus();
        selectAll.push(await window.__bench.nextPainted(() =>
          card.dispatchEvent(new KeyboardEvent("keydown", { key: "a", ctrlKey: true, bubbles: true, cancelable: true }))));
        if (!summary()) throw new Error("select all did not select every item");
        await window.__bench.quiet();
        clear.push(await window.__bench.nextPainted(() =>
          document.querySelector('[data-testid="media-grid"]').dispatchEvent(new MouseEvent("click", { bubbles: true }))));
        if (summary() || document.querySelector('.media-card[aria-pressed="true"]')) throw new Error("the selection was not cleared");
      }
      // The floor: the selected look's border given directly to every card in the page, each run
      // with \`also\` changed beside it (set, then put back).
      const borderRuns = async (also = { set() {}, reset() {} }) => {
        const out = [];
        for (let i = 0; i < runs; i++) {
          await window.__bench.quiet();
          const cards = [...document.querySelectorAll(".media-card")];
          out.push(await window.__bench.nextPainted(() => {
            cards.forEach((c) => (c.style.borderColor = "rgb(59, 130, 246)"));
            also.set();
          }));
          await window.__bench.quiet();
          cards.forEach((c) => (c.style.borderColor = ""));
          also.reset();
        }
        return out;
      };
      const direct = await borderRuns();
      // For reference: the floor's change with a 4-px dot changed in the window's far corner as
      // well. Without compositing WebKit repaints one box around every change, so this repaints
      // as much of the window as select-all, which also changes the details panel and the footer,
      // while adding next to no work of its own.
      const dot = document.createElement("div");
      dot.style.cssText = "position:fixed;right:2px;bottom:2px;width:4px;height:4px;z-index:99;background:red";
      document.body.appendChild(dot);
      const extent = await borderRuns({ set: () => (dot.style.background = "blue"), reset: () => (dot.style.background = "red") });
      dot.remove();
      return { selectAll, clear, direct, extent };`,
      [count, selectRuns],
    );
    const memoryEnd = webProcessMemory(driver.process.pid);
    await driver.closeWindowAndWaitForExit();
    return { seedSeconds, firstCards, cardsInPage, floor, scrolling, scrollFloor, scrollHidden, selection, memory: [memoryLoaded, memoryScrolled, memoryEnd] };
  } finally {
    await driver.stop();
  }
}

for (const count of counts) {
  const r = await measure(count);
  const fps = (interval) => (1000 / interval).toFixed(0);
  const [loaded, scrolled, end] = r.memory;
  const mib = (m) => (m ? `${m.rss.toFixed(0)} MiB` : "n/a");
  const frames = (s) =>
    `median ${ms(median(s.intervals))} (${fps(median(s.intervals))} fps), p95 ${ms(percentile(s.intervals, 0.95))}, ` +
    `web process ${ms(s.cpu)} of processor time a frame`;
  console.log(`grid, ${count.toLocaleString("en-US")} items (seeded with files in ${r.seedSeconds.toFixed(1)} s):`);
  console.log(
    `  list reached the page -> cards in the page: ${ms(r.firstCards.built)}, painted: ${ms(r.firstCards.painted)} ` +
      `(target: 1000 ms); ${r.cardsInPage} cards in the page`,
  );
  console.log(`  floor, a change -> next painted frame: median ${ms(median(r.floor.map((x) => x.painted)))}`);
  console.log(`  scrolling ${scrollStep} px a frame: ${frames(r.scrolling)} (target: 30 fps or better)`);
  console.log(`  floor, an empty scroller over the grid's scroll area, as tall, scrolled the same: ${frames(r.scrollFloor)}`);
  console.log(`  the same scrolling with the cards hidden: ${frames(r.scrollHidden)}`);
  console.log(
    `  scrolling / floor: ${(median(r.scrolling.intervals) / median(r.scrollFloor.intervals)).toFixed(2)}x the frame interval, ` +
      `${(r.scrolling.cpu / r.scrollFloor.cpu).toFixed(2)}x the processor time a frame (target: 1.1x)`,
  );
  const change = (runs) => {
    const painted = runs.map((x) => x.painted);
    return `page's work median ${ms(median(runs.map((x) => x.work)))}, next painted frame median ${ms(median(painted))}, longest ${ms(Math.max(...painted))}`;
  };
  console.log(`  select all: ${change(r.selection.selectAll)}`);
  console.log(`  floor, the same border given directly to the cards in the page: ${change(r.selection.direct)}`);
  console.log(
    `  select all / floor: ${(median(r.selection.selectAll.map((x) => x.painted)) / median(r.selection.direct.map((x) => x.painted))).toFixed(2)}x ` +
      `to the next painted frame (target: 1.5x)`,
  );
  console.log(`  clear:      ${change(r.selection.clear)}`);
  console.log(`  for reference, the floor's change and a dot in the window's far corner: ${change(r.selection.extent)}`);
  console.log(
    `  web process memory: ${mib(loaded)} after loading, ${mib(scrolled)} after scrolling, ${mib(end)} at the end, ` +
      `peak ${end ? `${end.peak.toFixed(0)} MiB` : "n/a"} (target: under 1024 MiB)`,
  );
}
