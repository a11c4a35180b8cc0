import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createAppState } from "@/app-state";
import type { MediaChanges, MediaItem } from "@/state/records";
import { installFakeBridge, settle } from "@/test/fake-bridge";
import { eventPage, mediaItem, settings, site } from "@/test/fixtures";
import { applyMediaChanges } from "./media-changes";
import { reconcileList, sameRecord } from "./reconcile";

vi.mock("vue-sonner", () => ({ toast: { error: vi.fn(), warning: vi.fn(), success: vi.fn() } }));

const row = (id: string, filename: string, sync_status = "synced", fields: Partial<MediaItem> = {}): MediaItem =>
  mediaItem({ id, filename, sync_status, ...fields });

// What the core answers between two states of the store: the rows that differ, the ids gone.
function changesBetween(before: MediaItem[], after: MediaItem[]): MediaChanges {
  const old = new Map(before.map((item) => [item.id, item]));
  const now = new Set(after.map((item) => item.id));
  return {
    change_counter: 2,
    full: false,
    changed: after.filter((item) => !old.has(item.id) || !sameRecord(old.get(item.id)!, item)).map((item) => ({ ...item })),
    removed: before.filter((item) => !now.has(item.id)).map((item) => item.id),
    next: null,
  };
}

const a = row("m-a", "a.jpg");
const b = row("m-b", "b.jpg");
const c = row("m-c", "c.jpg");

// Each case: the store before, the list the page shows (the store's list, or that list after an
// item added one by one in front), and the store after, in the order the store lists it.
const cases: [string, MediaItem[], MediaItem[] | null, MediaItem[]][] = [
  ["nothing changed", [a, b, c], null, [a, b, c]],
  ["a caption edited", [a, b, c], null, [a, { ...b, caption: "new" }, c]],
  ["a row moved to conflict goes first", [a, b, c], null, [{ ...c, sync_status: "conflict" }, a, b]],
  ["a new file takes its place by name", [a, c], null, [a, b, c]],
  ["a removed file goes", [a, b, c], null, [a, c]],
  ["a removal the page has already made changes nothing", [a, b, c], [a, c], [a, c]],
  ["names equal but for case stand by id", [row("m2", "B.jpg")], null, [row("m1", "b.jpg"), row("m2", "B.jpg")]],
  [
    "an item added in front is put in its place",
    [a, b],
    [row("m-z", "z.jpg", "pending_upload"), a, b],
    [row("m-z", "z.jpg", "pending_upload"), { ...a, caption: "x" }, b],
  ],
  [
    "names beyond ASCII, and _ before letters, as the store orders bytes",
    [row("m-e", "é.jpg"), row("m-z", "z.jpg")],
    null,
    [row("m-u", "_x.jpg"), row("m-B", "B.jpg"), row("m-z", "z.jpg"), row("m-e", "é.jpg"), row("m-f", "\ufb00.jpg"), row("m-s", "\u{1f600}.jpg")],
  ],
  [
    "states outside the ranked five share the last group",
    [a, row("m-t", "t.jpg", "trashed")],
    null,
    [row("m-t", "t.jpg", "pending_download"), a, row("m-d", "d.jpg", "deleted_on_remote")],
  ],
];

describe("applying the changes since the counter held", () => {
  it.each(cases)("gives what a whole reload gives: %s", (_, before, shownOrNull, after) => {
    const shown = shownOrNull ?? before.map((item) => ({ ...item }));
    const reloaded = reconcileList(shown, after.map((item) => ({ ...item })));
    const applied = applyMediaChanges(shown, changesBetween(before, after));
    expect(applied).toEqual(reloaded);
    // The same objects too: unchanged rows keep theirs, and an unchanged list is the list itself.
    applied.forEach((item, index) => {
      if (shown.includes(reloaded[index]!)) expect(item).toBe(reloaded[index]);
      else expect(shown).not.toContain(item);
    });
    expect(applied === shown).toBe(reloaded === shown);
  });
});

describe("a pulse asked for changes", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("reads the first answer in parts, then sends its counter and applies only the changes", async () => {
    const first = [a, b, c].map((item) => ({ ...item }));
    const bridge = installFakeBridge({
      list_events: () => eventPage(),
      // The whole list, its first two rows with the scan's answer, the rest in a part after.
      scan_local_folder: ({ since }) =>
        since === 0
          ? { change_counter: 7, full: true, changed: first.slice(0, 2), removed: [], next: "after-b" }
          : { change_counter: 9, full: false, changed: [{ ...b, caption: "edited" }], removed: ["m-a"], next: null },
      list_media: () => ({ change_counter: 8, full: true, changed: first.slice(2), removed: [], next: null }),
    });
    const app = createAppState();
    app.sites = [site("site-1")];
    app.selectedSiteId = "site-1";
    app.applySavedSettings(settings("site-1", { auto_sync_mode: "off" }));

    await app.scanLocalFiles({ quiet: true });
    expect(app.mediaItems.map((item) => item.id)).toEqual(["m-a", "m-b", "m-c"]);
    expect(bridge.callsOf("list_media")).toEqual([{ siteId: "site-1", since: 0, after: "after-b", limit: 2000 }]);
    const kept = app.mediaItems[2];

    await app.scanLocalFiles({ quiet: true });
    await settle();
    expect(bridge.callsOf("scan_local_folder").map((args) => args.since)).toEqual([0, 7]);
    expect(app.mediaItems.map((item) => [item.id, item.caption])).toEqual([["m-b", "edited"], ["m-c", ""]]);
    expect(app.mediaItems[1]).toBe(kept);
    expect(app.mediaSince("site-1")).toBe(9);
  });
});
