import { beforeEach, describe, expect, it, vi } from "vitest";
import { toast } from "vue-sonner";
import { nextTick, watch } from "vue";
import { createAppState, canDeletePermanently, canRestore, canTrash, effectiveStatus, isDifference } from "./app-state";
import { installFakeBridge } from "@/test/fake-bridge";
import { eventPage, mediaItem } from "@/test/fixtures";
import type { AppState, MediaItem } from "./app-state";

vi.mock("vue-sonner", () => ({ toast: { error: vi.fn(), warning: vi.fn(), success: vi.fn() } }));

beforeEach(() => vi.mocked(toast.error).mockClear());

describe("runCommand", () => {
  it("shows the label while running and clears it after success", async () => {
    const app = createAppState();
    let seen = "";
    installFakeBridge({ list_sites: () => ((seen = app.busyLabel), []) });
    await expect(app.runCommand("list_sites", undefined, "Loading sites")).resolves.toEqual([]);
    expect(seen).toBe("Loading sites");
    expect(app.busyLabel).toBe("");
  });

  it.each([
    ["a text", "Enter a WordPress site URL.", "Enter a WordPress site URL."],
    ["an error", new Error("boom"), "boom"],
    ["a number", 42, "42"],
  ])("a failure given as %s shows one toast and fails with its text", async (_kind, failure, text) => {
    const app = createAppState();
    installFakeBridge({
      list_media: () => {
        throw failure;
      },
    });
    await expect(app.runCommand("list_media", { siteId: "s" }, "Loading media")).rejects.toThrow(new Error(text));
    expect(toast.error).toHaveBeenCalledTimes(1);
    expect(toast.error).toHaveBeenCalledWith("Action failed", { description: text });
    expect(app.busyLabel).toBe("");
  });

  it("a quiet failure shows nothing and leaves the label of the running action", async () => {
    const app = createAppState();
    app.beginRun("Uploading local changes");
    installFakeBridge({
      scan_local_folder: () => {
        throw "disk gone";
      },
    });
    await expect(app.runCommand("scan_local_folder", { siteId: "s" }, "Scanning", { quiet: true })).rejects.toThrow(
      "disk gone",
    );
    expect(toast.error).not.toHaveBeenCalled();
    expect(app.busyLabel).toBe("Uploading local changes");
  });
});

describe("media list", () => {
  it("upsert puts a new item first and replaces a known one in place; the derived values follow", async () => {
    const app = createAppState();
    app.mediaItems = [mediaItem({ id: "a" }), mediaItem({ id: "b" })];
    const seen: number[] = [];
    watch(() => app.libraryCounts.trashed, (value) => seen.push(value));
    app.upsertMediaItem(mediaItem({ id: "c" }));
    app.upsertMediaItem(mediaItem({ id: "a", sync_status: "trashed" }));
    expect(app.mediaItems.map((item) => [item.id, item.sync_status])).toEqual([
      ["c", "synced"],
      ["a", "trashed"],
      ["b", "synced"],
    ]);
    await nextTick();
    expect(seen).toEqual([1]);
    app.removeMediaItem("a");
    expect(app.mediaById.has("a")).toBe(false);
    expect(app.libraryCounts).toEqual({ total: 2, trashed: 0 });
  });

  it("selection figures count ids gone from the list, the items leave them out", () => {
    const app = createAppState();
    app.mediaItems = [
      mediaItem({ id: "a", wp_attachment_id: 5, filesize: 100, sync_status: "trashed" }),
      mediaItem({ id: "b", wp_attachment_id: 0, filesize: null, sync_status: "pending_upload" }),
    ];
    app.selectedMediaIds = ["gone", "b", "a"];
    expect(app.selectedCount).toBe(3);
    expect(app.selectedItems.map((item) => item.id)).toEqual(["b", "a"]);
    expect(app.selectedLinkedCount).toBe(1);
    expect(app.selectedLocalOnlyCount).toBe(2);
    expect(app.selectedTotalSize).toBe(100);
    expect(app.selectedStatusCounts).toEqual([
      { status: "pending_upload", count: 1 },
      { status: "trashed", count: 1 },
    ]);
    expect(app.detailItem).toBeNull();
    app.selectedMediaIds = ["a"];
    app.focusedMediaId = "a";
    expect(app.detailItem?.id).toBe("a");
  });

  // The selection's figures worked out the slow way, item by item over the selected items, for
  // the state's derived values to be checked against.
  function figuresOf(app: AppState, ids: string[]) {
    const items = ids.flatMap((id) => app.mediaItems.filter((item) => item.id === id));
    const statuses: { status: string; count: number }[] = [];
    for (const item of items) {
      const entry = statuses.find((other) => other.status === item.sync_status);
      if (entry) entry.count += 1;
      else statuses.push({ status: item.sync_status, count: 1 });
    }
    const count = (test: (item: MediaItem) => boolean) => items.filter(test).length;
    return {
      count: ids.length,
      linked: count((item) => !!item.wp_attachment_id),
      trashable: count(canTrash),
      restorable: count(canRestore),
      permanent: count(canDeletePermanently),
      deletedOnRemote: count((item) => item.sync_status === "deleted_on_remote"),
      trashed: count((item) => item.sync_status === "trashed"),
      size: items.reduce((sum, item) => sum + (item.filesize ?? 0), 0),
      statuses,
    };
  }
  const shownFigures = (app: AppState) => ({
    count: app.selectedCount,
    linked: app.selectedLinkedCount,
    trashable: app.selectedTrashableCount,
    restorable: app.selectedRestorableCount,
    permanent: app.selectedPermanentDeleteCount,
    deletedOnRemote: app.selectedDeletedOnRemoteCount,
    trashed: app.selectedTrashedCount,
    size: app.selectedTotalSize,
    statuses: app.selectedStatusCounts,
  });
  const library = () =>
    [
      ["a", "synced", 7],
      ["b", "pending_upload", null],
      ["c", "trashed", 3],
      ["d", "deleted_on_remote", 4],
      ["e", "synced", 5],
      ["f", "conflict", 6],
      ["g", "pending_upload", null],
      ["h", "synced", 8],
    ].map(([id, sync_status, wp], index) =>
      mediaItem({ id: String(id), sync_status: String(sync_status), wp_attachment_id: wp as number | null, filesize: 10 << index }),
    );

  it.each<[string, (app: AppState) => void, string, string]>([
    ["select all", (app) => app.selectAllVisible(), "abdefgh", "a"],
    [
      "select all, deselect two (the first of a status among them)",
      (app) => (app.selectAllVisible(), app.toggleSelected("b"), app.toggleSelected("a")),
      "defgh",
      "h",
    ],
    [
      "select all, deselect one and select it again",
      (app) => (app.selectAllVisible(), app.toggleSelected("d"), app.toggleSelected("d")),
      "abefghd",
      "d",
    ],
    [
      "select all, then a range from its anchor",
      (app) => (app.selectAllVisible(), app.activateCard({ shiftKey: true, ctrlKey: false, metaKey: false }, { id: "e" }, 3)),
      "abde",
      "e",
    ],
    [
      "select all, a filter change, a deselection in the filtered view",
      (app) => (app.selectAllVisible(), (app.statusFilter = "synced"), app.toggleSelected("e")),
      "abdfgh",
      "a",
    ],
    [
      "select all, a filter change, select all again",
      (app) => (app.selectAllVisible(), (app.mediaSearchQuery = "  G.JPG "), app.selectAllVisible()),
      "g",
      "g",
    ],
    ["select all in the trash", (app) => ((app.currentView = "trash"), app.selectAllVisible()), "c", "c"],
  ])("%s", (_case, act, expected, focus) => {
    const app = createAppState();
    app.mediaItems = library();
    act(app);
    expect([app.selectedMediaIds, app.focusedMediaId]).toEqual([expected.split(""), focus]);
    expect(shownFigures(app)).toEqual(figuresOf(app, expected.split("")));
  });

  it("select all, then a reload that drops two items and changes one: counted until pruned, figures of the items now", () => {
    const app = createAppState();
    app.mediaItems = library();
    app.selectAllVisible();
    app.toggleSelected("f");
    app.mediaItems = library()
      .filter((item) => item.id !== "a" && item.id !== "d")
      .map((item) => (item.id === "e" ? { ...item, sync_status: "pending_replace", filesize: 1 } : item));
    expect(app.selectedMediaIds).toEqual(["a", "b", "d", "e", "g", "h"]);
    expect(shownFigures(app)).toEqual({ ...figuresOf(app, ["b", "e", "g", "h"]), count: 6 });
    app.pruneSelection();
    expect([app.selectedMediaIds, app.focusedMediaId]).toEqual([["b", "e", "g", "h"], "b"]);
    expect(shownFigures(app)).toEqual(figuresOf(app, ["b", "e", "g", "h"]));
  });

  it("pruneSelection keeps the remaining ids and moves a lost focus and anchor to the first", () => {
    const app = createAppState();
    app.mediaItems = [mediaItem({ id: "b" }), mediaItem({ id: "c" })];
    app.selectedMediaIds = ["a", "c", "b"];
    app.focusedMediaId = "a";
    app.selectionAnchorId = "a";
    app.pruneSelection();
    expect([app.selectedMediaIds, app.focusedMediaId, app.selectionAnchorId]).toEqual([["c", "b"], "c", "c"]);
    app.mediaItems = [];
    app.pruneSelection();
    expect([app.selectedMediaIds, app.focusedMediaId, app.selectionAnchorId]).toEqual([[], "", ""]);
  });
});

describe("item tests", () => {
  it.each([
    // status, attachment id, canTrash, canRestore, difference
    ["synced", 7, true, false, false],
    ["synced", 0, false, false, false],
    ["pending_upload", null, false, false, true],
    ["trashed", 7, false, true, false],
    ["trashed", null, false, false, false],
    ["deleted_on_remote", 7, false, false, true],
    ["pending_delete", 7, true, false, true],
  ])("%s with attachment %s", (status, attachment, trash, restore, difference) => {
    const item = mediaItem({ id: "x", sync_status: status as string, wp_attachment_id: attachment as number | null });
    expect([canTrash(item), canRestore(item), canDeletePermanently(item), isDifference(item)]).toEqual([
      trash,
      restore,
      restore,
      difference,
    ]);
  });

  it("effective status of an ignored item is the status it had", () => {
    expect(effectiveStatus(mediaItem({ id: "x", sync_status: "ignored", ignored_status: "pending_upload" }))).toBe(
      "pending_upload",
    );
    expect(effectiveStatus(mediaItem({ id: "x", sync_status: "ignored" }))).toBe("ignored");
  });
});

describe("activity page", () => {
  it("reloadEvents asks quietly with trimmed filters and applies the page; nothing without a site", async () => {
    const app = createAppState();
    const bridge = installFakeBridge({
      list_events: () => eventPage({ page: 3, total: 60, total_pages: 3 }),
    });
    await app.reloadEvents();
    expect(bridge.calls).toEqual([]);
    app.selectedSiteId = "s1";
    app.eventPage = 3;
    app.eventQuery = "  cat ";
    app.eventSource = "remote";
    await app.reloadEvents({ resetPage: true });
    expect(bridge.callsOf("list_events")).toEqual([
      { siteId: "s1", page: 1, perPage: 25, query: "cat", source: "remote", action: "all" },
    ]);
    expect([app.eventPage, app.eventTotal, app.eventTotalPages, app.busyLabel]).toEqual([3, 60, 3, ""]);
  });
});
