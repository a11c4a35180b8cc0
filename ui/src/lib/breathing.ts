// The breathing of the status icons of differences (the class `animate-status-breathe`): one
// clock for the whole page instead of an animation per icon. Each animation frame of a web view
// that composites in software costs about as much as a frame of the whole window, however small
// the icon; so the icons do not animate on their own. The clock steps the opacity of every
// breathing icon together, a few times a second, along the same curve (0.4 up to 1 at the
// midpoint and back over 1.8 seconds, eased in and out), by writing the step on the document's
// root element (`data-status-breath`, read by the stylesheet). It writes only when the step
// changes and an icon is in the page, and rests (the attribute removed: full opacity, as with
// reduced motion) while the page is hidden, the window is not focused, or the user asks for
// reduced motion.

export const breathAttribute = "data-status-breath";
export const breathPeriodMs = 1800;
// The highest step: the stylesheet gives step k the opacity 0.4 + 0.6 * k / breathSteps.
export const breathSteps = 7;
const tickMs = 125;

// CSS `ease-in-out`, cubic-bezier(0.42, 0, 0.58, 1), at x in [0, 1].
function easeInOut(x: number): number {
  const [x1, x2] = [0.42, 0.58];
  const curve = (t: number, a: number, b: number): number => 3 * (1 - t) * (1 - t) * t * a + 3 * (1 - t) * t * t * b + t * t * t;
  let t = x;
  for (let i = 0; i < 8; i += 1) {
    const slope = 3 * (1 - t) * (1 - t) * x1 + 6 * (1 - t) * t * (x2 - x1) + 3 * t * t * (1 - x2);
    if (Math.abs(slope) < 1e-6) break;
    t -= (curve(t, x1, x2) - x) / slope;
  }
  return curve(Math.min(1, Math.max(0, t)), 0, 1);
}

// The step at `ms` into the clock: 0 at the start of a breath, breathSteps at its midpoint.
export function breathStep(ms: number): number {
  const phase = (((ms % breathPeriodMs) + breathPeriodMs) % breathPeriodMs) / breathPeriodMs;
  const rise = phase < 0.5 ? phase * 2 : 2 - phase * 2;
  return Math.round(easeInOut(rise) * breathSteps);
}

// Starts the clock on the page; the returned function stops it and leaves the icons at rest.
export function startBreathingClock(page: Window = window): () => void {
  const root = page.document.documentElement;
  const icons = page.document.getElementsByClassName("animate-status-breathe");
  const reducedMotion = page.matchMedia?.("(prefers-reduced-motion: reduce)");
  let timer: ReturnType<typeof setTimeout> | undefined;
  let startedAt = 0;

  const rest = (): void => {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
    root.removeAttribute(breathAttribute);
  };
  const tick = (): void => {
    const step = icons.length > 0 ? String(breathStep(page.performance.now() - startedAt)) : null;
    if (step !== null && root.getAttribute(breathAttribute) !== step) root.setAttribute(breathAttribute, step);
    timer = setTimeout(tick, tickMs);
  };
  const update = (): void => {
    const breathe = page.document.visibilityState === "visible" && page.document.hasFocus() && !reducedMotion?.matches;
    if (!breathe) return rest();
    if (timer !== undefined) return;
    startedAt = page.performance.now();
    tick();
  };

  const events: [EventTarget, string][] = [
    [page.document, "visibilitychange"],
    [page, "focus"],
    [page, "blur"],
  ];
  for (const [target, name] of events) target.addEventListener(name, update);
  reducedMotion?.addEventListener?.("change", update);
  update();
  return () => {
    for (const [target, name] of events) target.removeEventListener(name, update);
    reducedMotion?.removeEventListener?.("change", update);
    rest();
  };
}
