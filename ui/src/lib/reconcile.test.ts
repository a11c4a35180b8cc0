import { describe, expect, it, vi } from "vitest";
import { nextTick } from "vue";
import { createAppState } from "@/app-state";
import type { MediaItem } from "@/state/records";
import { installFakeBridge } from "@/test/fake-bridge";
import { eventPage, mediaItem, settings, site } from "@/test/fixtures";
import { reconcileList, sameRecord } from "./reconcile";

vi.mock("vue-sonner", () => ({ toast: { error: vi.fn(), warning: vi.fn(), success: vi.fn() } }));

// A fresh answer of the core: new objects with the same fields.
const reload = <T extends object>(items: T[]): T[] => items.map((item) => ({ ...item }));

describe("reconcileList", () => {
  const shown = [mediaItem({ id: "a" }), mediaItem({ id: "b" }), mediaItem({ id: "c" })];

  it("answers the shown list itself when a reload holds the same records in the same order", () => {
    expect(reconcileList(shown, reload(shown))).toBe(shown);
  });

  it.each([
    ["a field changed", (items: MediaItem[]) => (items[1] = { ...items[1]!, sync_status: "pending_upload" }), ["a", "c"]],
    ["only updated_at moved", (items: MediaItem[]) => (items[1] = { ...items[1]!, updated_at: "2026-02-02T00:00:00Z" }), ["a", "c"]],
    ["an item was added in front", (items: MediaItem[]) => items.unshift(mediaItem({ id: "new" })), ["a", "b", "c"]],
    ["an item left", (items: MediaItem[]) => items.splice(1, 1), ["a", "c"]],
    ["two items swapped places", (items: MediaItem[]) => items.reverse(), ["a", "b", "c"]],
  ])("when %s, a new list keeps the objects of the unchanged records only", (_, change, keptIds) => {
    const next = reload(shown);
    change(next);
    const result = reconcileList(shown, next);
    expect(result).not.toBe(shown);
    expect(result.map((item) => item.id)).toEqual(next.map((item) => item.id));
    const kept = result.filter((item) => shown.includes(item)).map((item) => item.id);
    expect(kept.sort()).toEqual(keptIds);
    // What the list shows is the reload's, field for field.
    expect(result).toEqual(next);
  });

  it("keeps no object across a change of the same id's fields, a null included", () => {
    const next = reload(shown);
    next[0] = { ...next[0]!, local_path: null, filesize: 0 };
    const before = [{ ...shown[0]!, local_path: "", filesize: 0 }];
    expect(reconcileList(before, next)[0]).toBe(next[0]);
  });
});

describe("sameRecord", () => {
  it.each([
    [{ id: "a", n: 1 }, { id: "a", n: 1 }, true],
    [{ id: "a", n: 1 }, { id: "a", n: 2 }, false],
    [{ id: "a", n: null }, { id: "a", n: undefined }, false],
    [{ id: "a" }, { id: "a", extra: 1 }, false],
    [{ id: "a", extra: 1 }, { id: "a" }, false],
    [{ id: "a", nested: {} }, { id: "a", nested: {} }, false],
  ])("%j and %j are the same: %s", (a, b, same) => {
    expect(sameRecord(a, b)).toBe(same);
  });
});

describe("a reloaded list applied to the interface state", () => {
  function stateShowing(items: MediaItem[]) {
    installFakeBridge({ list_events: () => eventPage() });
    const app = createAppState();
    app.sites = [site("s1")];
    app.selectedSiteId = "s1";
    app.applySavedSettings(settings("s1", { local_delete_behavior: "ask" }));
    app.mediaItems = items;
    return app;
  }
  const items = [mediaItem({ id: "a", site_id: "s1" }), mediaItem({ id: "b", site_id: "s1" })];

  it("an answer equal to the list shown recomputes neither the grid's list nor the selection", async () => {
    const app = stateShowing(items);
    app.selectItems(["a", "b"]);
    const [list, visible, selected] = [app.mediaItems, app.visibleMedia, app.selectedIdSet];
    expect(app.applyMediaList("s1", reload(items))).toBe(true);
    await nextTick();
    expect(app.mediaItems).toBe(list);
    expect(app.visibleMedia).toBe(visible);
    expect(app.selectedIdSet).toBe(selected);
  });

  it("an answer equal to the list shown still asks about local removals once no action runs", async () => {
    const removed = [mediaItem({ id: "gone", site_id: "s1", sync_status: "pending_delete", wp_attachment_id: 7 })];
    const app = stateShowing([]);
    const endRun = app.beginRun("Uploading");
    app.applyMediaList("s1", reload(removed));
    await nextTick();
    expect(app.localDeletionDialogOpen).toBe(false);
    endRun();
    app.applyMediaList("s1", reload(removed));
    await nextTick();
    expect(app.localDeletionDialogOpen).toBe(true);
  });
});
