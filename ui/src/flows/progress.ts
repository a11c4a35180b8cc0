// The progress rows of a batch with their time-paced bars, the batch routine that runs one
// command per file, and what the sync progress menu shows of the running work.
import { computed, markRaw, type Component } from "vue";
import { Cloud, Monitor, Replace } from "@lucide/vue";
import type { ActiveWork, AppState, Computeds, ProgressDerived, ProgressFlows, ProgressRow } from "@/state/types";
import type { MediaItem } from "@/state/records";
import { countText } from "./plural";

export const progressTickMilliseconds = 700;
export const progressClearMilliseconds = 1400;

const actionLooks: Record<string, { icon: Component; iconClass: string }> = {
  download: { icon: markRaw(Cloud), iconClass: "text-cyan-600" },
  replace: { icon: markRaw(Replace), iconClass: "text-blue-600" },
  upload: { icon: markRaw(Monitor), iconClass: "text-lime-600" },
};

export function makeProgressRow(item: Pick<MediaItem, "id" | "filename">, action: string): ProgressRow {
  const look = actionLooks[action] ?? actionLooks.upload;
  return { id: item.id, filename: item.filename, action, status: "pending", value: 0, ...look };
}

// What the busy action looks like, from its label alone.
export function describeActiveWork(label: string): ActiveWork | null {
  if (!label) return null;
  if (label.startsWith("Replacing ")) return { title: "Replacing file", buttonLabel: "Replacing", colour: "blue" };
  if (label.startsWith("Uploading local changes"))
    return { title: "Uploading local changes", buttonLabel: "Uploading", colour: "lime" };
  if (label.startsWith("Downloading remote-only media"))
    return { title: "Downloading remote media", buttonLabel: "Downloading", colour: "cyan" };
  if (label.startsWith("Scanning local folder"))
    return { title: "Scanning local folder", buttonLabel: "Scanning", colour: "lime" };
  if (label.startsWith("Refreshing WordPress media"))
    return { title: "Refreshing WordPress media", buttonLabel: "Refreshing", colour: "cyan" };
  if (label.startsWith("Adding ")) return { title: label, buttonLabel: "Adding", colour: "lime" };
  return { title: label, buttonLabel: "Working", colour: "blue" };
}

// The next bar value of an active row: quick up to 70, slow after, never past 92.
export function nextTickValue(value: number): number {
  return Math.min(92, value + (value < 70 ? 8 : 2));
}

const nonDifferences: ReadonlySet<string> = new Set(["synced", "ignored", "trashed"]);

// A failed batch: the step's failure and the ids finished before it.
export class BatchError extends Error {
  constructor(
    readonly failure: unknown,
    readonly completed: Set<string>,
  ) {
    super(failure instanceof Error ? failure.message : String(failure));
  }
}

export function createProgressDerived(app: AppState): Computeds<ProgressDerived> {
  const activeWork = computed(() => describeActiveWork(app.busyLabel));
  const differenceItems = computed(() => app.mediaItems.filter((item) => !nonDifferences.has(item.sync_status)));
  const differenceCount = computed(() => differenceItems.value.length);
  const syncSummaryText = computed(() => countText(differenceCount.value, "difference"));
  return {
    activeWork,
    visibleProgressRows: computed(() => {
      if (app.progressRows.length > 0) return app.progressRows;
      const work = activeWork.value;
      if (!work) return [];
      const look = { blue: actionLooks.replace, lime: actionLooks.upload, cyan: actionLooks.download }[work.colour];
      return [{ id: "current", filename: app.busyLabel, action: "work", status: "active", value: 65, ...look }];
    }),
    differenceItems,
    differenceCount,
    syncSummaryText,
    syncButtonLabel: computed(() => {
      if (activeWork.value) return activeWork.value.buttonLabel;
      return differenceCount.value === 0 ? "Current" : syncSummaryText.value;
    }),
  };
}

export function createProgressFlows(app: AppState): ProgressFlows {
  const timers = app.timers;

  function stopProgressTicker(id: string): void {
    const ticker = timers.progressTickers.get(id);
    if (ticker !== undefined) clearInterval(ticker);
    timers.progressTickers.delete(id);
  }

  function clearProgressTickers(): void {
    for (const ticker of timers.progressTickers.values()) clearInterval(ticker);
    timers.progressTickers.clear();
  }

  function startProgressRows(rows: ProgressRow[]): void {
    if (timers.progressClearTimer !== undefined) clearTimeout(timers.progressClearTimer);
    timers.progressClearTimer = undefined;
    clearProgressTickers();
    app.progressRows = rows;
  }

  function updateProgressRow(id: string, patch: Partial<ProgressRow>): void {
    app.progressRows = app.progressRows.map((row) => (row.id === id ? { ...row, ...patch } : row));
  }

  function startProgressTicker(id: string): void {
    stopProgressTicker(id);
    const ticker = setInterval(() => {
      const row = app.progressRows.find((candidate) => candidate.id === id);
      if (!row || row.status !== "active") return;
      updateProgressRow(id, { value: nextTickValue(row.value) });
    }, progressTickMilliseconds);
    timers.progressTickers.set(id, ticker);
  }

  function scheduleProgressClear(): void {
    if (timers.progressClearTimer !== undefined) clearTimeout(timers.progressClearTimer);
    timers.progressClearTimer = setTimeout(() => {
      timers.progressClearTimer = undefined;
      if (!app.isBusy) app.progressRows = [];
    }, progressClearMilliseconds);
  }

  async function runBatch(
    label: string,
    rows: ProgressRow[],
    step: (id: string) => Promise<MediaItem | null>,
  ): Promise<Set<string>> {
    const completed = new Set<string>();
    if (rows.length === 0) return completed;
    try {
      return await app.userRun(label, async () => {
        startProgressRows(rows);
        let current = "";
        try {
          for (const row of rows) {
            current = row.id;
            updateProgressRow(current, { status: "active", value: 12 });
            startProgressTicker(current);
            const item = await step(current);
            stopProgressTicker(current);
            if (item) app.upsertMediaItem(item);
            completed.add(current);
            updateProgressRow(current, { filename: item?.filename ?? row.filename, status: "done", value: 100 });
          }
          return completed;
        } catch (failure) {
          stopProgressTicker(current);
          updateProgressRow(current, { status: "error", value: 100 });
          throw new BatchError(failure, completed);
        } finally {
          clearProgressTickers();
        }
      });
    } finally {
      scheduleProgressClear();
    }
  }

  return {
    startProgressRows,
    updateProgressRow,
    startProgressTicker,
    stopProgressTicker,
    clearProgressTickers,
    scheduleProgressClear,
    runBatch,
  };
}
