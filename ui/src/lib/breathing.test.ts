import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { breathAttribute, breathStep, breathSteps, startBreathingClock } from "./breathing";

describe("the breathing curve", () => {
  it.each([
    [0, 0],
    [450, Math.round(breathSteps / 2)],
    [900, breathSteps],
    [1350, Math.round(breathSteps / 2)],
    [1800, 0],
    [1800 * 3 + 900, breathSteps],
  ])("at %i ms it stands at step %i", (ms, step) => {
    expect(breathStep(ms)).toBe(step);
  });

  it("rises slowly at the ends and fast in the middle (eased in and out)", () => {
    expect(breathStep(90)).toBe(0);
    expect(breathStep(360) - breathStep(270)).toBeGreaterThan(breathStep(90) - breathStep(0));
  });
});

describe("the clock", () => {
  let focused = true;
  let reduced = false;
  const root = () => document.documentElement;
  const step = () => root().getAttribute(breathAttribute);
  let observer: MutationObserver;
  let writes = 0;

  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance"] });
    focused = true;
    reduced = false;
    vi.spyOn(document, "hasFocus").mockImplementation(() => focused);
    vi.spyOn(window, "matchMedia").mockImplementation(
      (query: string) => ({ matches: reduced, media: query, addEventListener() {}, removeEventListener() {} }) as unknown as MediaQueryList,
    );
    document.body.innerHTML = '<svg class="animate-status-breathe"></svg>';
    writes = 0;
    observer = new MutationObserver((records) => (writes += records.length));
    observer.observe(root(), { attributes: true, attributeFilter: [breathAttribute] });
  });
  afterEach(() => {
    observer.disconnect();
    vi.useRealTimers();
    vi.restoreAllMocks();
    root().removeAttribute(breathAttribute);
  });
  // The steps seen every 125 ms over `ms`, and the writes of the attribute meanwhile.
  async function watch(ms: number) {
    writes = 0;
    const seen: (string | null)[] = [];
    for (let at = 0; at < ms; at += 125) {
      vi.advanceTimersByTime(125);
      seen.push(step());
    }
    await Promise.resolve();
    return { seen, writes };
  }

  it("steps every icon together along the breath, writing only when the step changes", async () => {
    const stop = startBreathingClock();
    const { seen, writes } = await watch(1800);
    expect(seen).toContain(String(breathSteps));
    expect(seen.at(-1)).toBe("0");
    const changes = seen.filter((value, i) => i > 0 && value !== seen[i - 1]).length;
    expect(writes).toBeLessThanOrEqual(changes + 1);
    expect(writes).toBeLessThanOrEqual(2 * breathSteps);
    stop();
    expect(step()).toBeNull();
  });

  it("rests at full opacity while the window is not focused, and breathes again with the focus", async () => {
    const stop = startBreathingClock();
    await watch(500);
    focused = false;
    window.dispatchEvent(new Event("blur"));
    expect(step()).toBeNull();
    await Promise.resolve();
    expect(await watch(3000)).toEqual({ seen: Array(24).fill(null), writes: 0 });
    focused = true;
    window.dispatchEvent(new Event("focus"));
    expect(step()).toBe("0");
    stop();
  });

  it.each([
    ["without a breathing icon in the page", "", false],
    ["with reduced motion", '<svg class="animate-status-breathe"></svg>', true],
  ])("writes nothing %s", async (_case, html, reducedMotion) => {
    document.body.innerHTML = html;
    reduced = reducedMotion;
    const stop = startBreathingClock();
    expect((await watch(3000)).writes).toBe(0);
    stop();
  });
});
