import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { toast } from "vue-sonner";
import { createAppState, type AppState } from "@/app-state";
import { installFakeBridge, settle, type FakeBridge } from "@/test/fake-bridge";
import { eventPage, mediaItem, settings, site } from "@/test/fixtures";
import { describeActiveWork, nextTickValue } from "./progress";

vi.mock("vue-sonner", () => ({ toast: { error: vi.fn(), warning: vi.fn(), success: vi.fn() } }));

beforeEach(() => {
  vi.useFakeTimers();
  for (const kind of ["error", "warning", "success"] as const) vi.mocked(toast[kind]).mockClear();
});
afterEach(() => vi.useRealTimers());

function selected(items: ReturnType<typeof mediaItem>[], mode = "off"): { app: AppState; bridge: FakeBridge } {
  const bridge = installFakeBridge({
    list_media: () => items,
    list_events: () => eventPage(),
    download_media: ({ mediaItemId }) => ({ ...items.find((item) => item.id === mediaItemId)!, sync_status: "synced" }),
    upload_media: ({ mediaItemId }) => ({ ...items.find((item) => item.id === mediaItemId)!, sync_status: "synced" }),
  });
  const app = createAppState();
  app.sites = [site("s1")];
  app.selectedSiteId = "s1";
  app.applySavedSettings(settings("s1", { auto_sync_mode: mode }));
  app.mediaItems = items;
  return { app, bridge };
}

const item = (id: string, sync_status: string, fields = {}) =>
  mediaItem({ id, site_id: "s1", sync_status, filename: `${id}.jpg`, ...fields });

describe("download remote-only", () => {
  it("one row per remote-only item in list order; a failure at the third of five counts two before it", async () => {
    const items = ["a", "b", "c", "d", "e"].map((id) => item(id, "pending_download"));
    const { app, bridge } = selected([item("x", "synced"), ...items]);
    bridge.handlers.download_media = ({ mediaItemId }) => {
      if (mediaItemId === "c") throw "HTTP 404: file gone";
      return { ...items.find((entry) => entry.id === mediaItemId)!, sync_status: "synced" };
    };
    await app.downloadRemoteOnly();
    expect(bridge.callsOf("download_media").map((args) => args.mediaItemId)).toEqual(["a", "b", "c"]);
    expect(app.progressRows.map((row) => [row.id, row.status, row.value])).toEqual([
      ["a", "done", 100],
      ["b", "done", 100],
      ["c", "error", 100],
      ["d", "pending", 0],
      ["e", "pending", 0],
    ]);
    expect(toast.error).toHaveBeenCalledTimes(1);
    expect(toast.error).toHaveBeenCalledWith("Download failed", {
      description: "2 files downloaded before the error. HTTP 404: file gone",
    });
    expect(bridge.commands()).toContain("list_media");
    expect(app.busyLabel).toBe("");
    await vi.advanceTimersByTimeAsync(1_400);
    expect(app.progressRows).toEqual([]);
  });

  it("a failure at the first item gives the message alone and skips the activity reload", async () => {
    const { app, bridge } = selected([item("a", "pending_download")]);
    bridge.handlers.download_media = () => {
      throw "disk full";
    };
    await app.downloadRemoteOnly();
    expect(toast.error).toHaveBeenCalledWith("Download failed", { description: "disk full" });
    expect(bridge.callsOf("list_events")).toEqual([]);
  });

  it("with nothing to download: no row, no toast, the list and the activity are read again", async () => {
    const { app, bridge } = selected([item("a", "synced")]);
    await app.downloadRemoteOnly();
    expect(app.progressRows).toEqual([]);
    expect(bridge.commands()).toEqual(["list_media", "list_media", "list_events"]);
    expect(toast.error).not.toHaveBeenCalled();
  });

  it("a slow item's bar is paced by time: 12 at once, 76 after 5.6 s, 92 after 11.2 s and no further", async () => {
    const { app, bridge } = selected([item("a", "pending_download")]);
    let finish: (value: unknown) => void = () => undefined;
    bridge.handlers.download_media = () => new Promise((resolve) => (finish = resolve));
    const run = app.downloadRemoteOnly();
    await settle();
    const value = () => app.progressRows[0].value;
    expect([app.busyLabel, app.progressRows[0].status, value()]).toEqual(["Downloading remote-only media", "active", 12]);
    await vi.advanceTimersByTimeAsync(5_600);
    expect(value()).toBe(76);
    await vi.advanceTimersByTimeAsync(5_600);
    expect(value()).toBe(92);
    await vi.advanceTimersByTimeAsync(7_000);
    expect(value()).toBe(92);
    finish({ ...item("a", "synced"), filename: "a-1.jpg" });
    await run;
    expect(app.progressRows[0]).toMatchObject({ filename: "a-1.jpg", status: "done", value: 100 });
    expect(app.timers.progressTickers.size).toBe(0);
  });

  it("the rows stay when the clear timeout finds another action busy", async () => {
    const { app } = selected([item("a", "pending_download")]);
    await app.downloadRemoteOnly();
    app.beginRun("Moving 2 items to trash");
    await vi.advanceTimersByTimeAsync(1_400);
    expect(app.progressRows).toHaveLength(1);
  });
});

describe("upload local changes", () => {
  it("uploads and replacements in list order; a replacement converts without asking", async () => {
    const { app, bridge } = selected([
      item("u", "pending_upload"),
      item("r", "pending_replace", { local_path: "/sync/s1/r.png" }),
      item("s", "synced"),
    ]);
    bridge.handlers.replace_remote = () => item("r", "synced");
    await app.uploadLocalChanges();
    expect(app.progressRows.map((row) => [row.id, row.action, row.status])).toEqual([
      ["u", "upload", "done"],
      ["r", "replace", "done"],
    ]);
    expect(bridge.callsOf("replace_remote")).toEqual([
      { siteId: "s1", mediaItemId: "r", replacementPath: "/sync/s1/r.png", allowConversion: true },
    ]);
  });

  it("a pending replacement without a local file fails with its own message and sends nothing", async () => {
    const { app, bridge } = selected([item("u", "pending_upload"), item("r", "pending_replace")]);
    await app.uploadLocalChanges();
    expect(bridge.callsOf("replace_remote")).toEqual([]);
    expect(toast.error).toHaveBeenCalledWith("Upload failed", {
      description: "1 file uploaded before the error. r.jpg has no local file path.",
    });
  });
});

describe("adding files", () => {
  it("the same path given twice is imported once under the singular label, and the new items are selected", async () => {
    const { app, bridge } = selected([item("x", "synced")]);
    let label = "";
    bridge.handlers.import_files = () => ((label = app.busyLabel), [item("n1", "pending_upload"), item("n2", "pending_upload")]);
    await app.importPaths(["/in/a.jpg", "", "/in/a.jpg"]);
    expect(label).toBe("Adding 1 file");
    expect(bridge.callsOf("import_files")).toEqual([{ siteId: "s1", paths: ["/in/a.jpg"] }]);
    expect(app.mediaItems.map((entry) => entry.id)).toEqual(["n2", "n1", "x"]);
    expect([app.selectedMediaIds, app.focusedMediaId]).toEqual([["n1", "n2"], "n1"]);
    expect(toast.success).toHaveBeenCalledWith("2 files added");
    expect(bridge.callsOf("upload_media")).toEqual([]);
  });

  it("with automatic push the upload batch runs over every pending upload of the site", async () => {
    const { app, bridge } = selected([item("old", "pending_upload")], "push");
    bridge.handlers.import_files = () => [item("n1", "pending_upload")];
    bridge.handlers.list_media = () => [item("n1", "pending_upload"), item("old", "pending_upload")];
    bridge.handlers.upload_media = ({ mediaItemId }) => item(mediaItemId as string, "synced");
    await app.importPaths(["/in/n1.jpg"]);
    expect(bridge.callsOf("upload_media").map((args) => args.mediaItemId)).toEqual(["n1", "old"]);
  });

  it("an empty answer shows the count 0 and keeps the selection; no upload even with automatic push", async () => {
    const { app, bridge } = selected([item("x", "pending_upload")], "push");
    app.selectedMediaIds = ["x"];
    app.focusedMediaId = "x";
    bridge.handlers.import_files = () => [];
    await app.importPaths(["/in/folder"]);
    expect(toast.success).toHaveBeenCalledWith("0 files added");
    expect(app.selectedMediaIds).toEqual(["x"]);
    expect(bridge.callsOf("upload_media")).toEqual([]);
  });

  it.each<[string, (app: AppState) => void, "error" | "warning", string, string]>([
    ["no site", (app) => (app.selectedSiteId = ""), "error", "Connect a WordPress site first", "Add a site before adding files to the sync folder."],
    ["a busy action", (app) => void app.beginRun("Scanning local folder"), "warning", "Sync is already running", "Wait for the current sync action to finish before adding files."],
  ])("refused with %s", async (_name, setUp, kind, title, description) => {
    const { app, bridge } = selected([]);
    setUp(app);
    await app.importPaths(["/in/a.jpg"]);
    expect(toast[kind]).toHaveBeenCalledWith(title, { description });
    expect(bridge.callsOf("import_files")).toEqual([]);
  });

  it("the picker's single answer, list or cancel reach the import", async () => {
    const { app, bridge } = selected([]);
    bridge.handlers.import_files = () => [];
    bridge.handlers["shell:dialog.open"] = () => null;
    await app.chooseFilesToAdd();
    expect(bridge.callsOf("import_files")).toEqual([]);
    bridge.handlers["shell:dialog.open"] = () => "/in/one.png";
    await app.chooseFilesToAdd();
    expect(bridge.callsOf("import_files")).toEqual([{ siteId: "s1", paths: ["/in/one.png"] }]);
    expect(bridge.callsOf("shell:dialog.open")[0]).toMatchObject({ title: "Add media files", multiple: true });
  });
});

describe("what the menu shows", () => {
  it.each([
    ["Replacing cat.jpg", "Replacing file", "Replacing", "blue"],
    ["Uploading local changes", "Uploading local changes", "Uploading", "lime"],
    ["Downloading remote-only media", "Downloading remote media", "Downloading", "cyan"],
    ["Scanning local folder", "Scanning local folder", "Scanning", "lime"],
    ["Refreshing WordPress media", "Refreshing WordPress media", "Refreshing", "cyan"],
    ["Adding 3 files", "Adding 3 files", "Adding", "lime"],
    ["Moving 2 items to trash", "Moving 2 items to trash", "Working", "blue"],
  ])("%s", (label, title, buttonLabel, colour) => {
    expect(describeActiveWork(label)).toEqual({ title, buttonLabel, colour });
  });

  it("ticks climb by 8 below 70, then by 2, capped at 92", () => {
    const values = [12];
    while (values.length < 18) values.push(nextTickValue(values[values.length - 1]));
    expect(values).toEqual([12, 20, 28, 36, 44, 52, 60, 68, 76, 78, 80, 82, 84, 86, 88, 90, 92, 92]);
  });

  it("a single busy action shows one working row at 65; idle shows the differences", () => {
    const { app } = selected([item("a", "pending_upload"), item("b", "conflict"), item("c", "ignored")]);
    expect([app.syncButtonLabel, app.syncSummaryText, app.visibleProgressRows]).toEqual(["2 differences", "2 differences", []]);
    const endRun = app.beginRun("Replacing a.jpg");
    expect(app.syncButtonLabel).toBe("Replacing");
    expect(app.visibleProgressRows).toMatchObject([{ id: "current", filename: "Replacing a.jpg", action: "work", status: "active", value: 65 }]);
    endRun();
    app.mediaItems = [];
    expect(app.syncButtonLabel).toBe("Current");
  });
});
