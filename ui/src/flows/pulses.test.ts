import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { toast } from "vue-sonner";
import { createAppState, type AppState } from "@/app-state";
import { installFakeBridge, settle, type FakeBridge } from "@/test/fake-bridge";
import { eventPage, mediaItem, settings, site } from "@/test/fixtures";

vi.mock("vue-sonner", () => ({ toast: { error: vi.fn(), warning: vi.fn(), success: vi.fn() } }));

beforeEach(() => {
  vi.useFakeTimers();
  vi.mocked(toast.warning).mockClear();
  vi.mocked(toast.error).mockClear();
});
afterEach(() => vi.useRealTimers());

const list = () => [mediaItem({ id: "a", site_id: "s1" })];

// A selected site with loaded settings in the given automatic mode, and a core answering every
// command a pulse sends.
function selected(mode: string): { app: AppState; bridge: FakeBridge } {
  const bridge = installFakeBridge({
    scan_local_folder: list,
    refresh_remote_media: list,
    download_pending: list,
    upload_pending: list,
    list_events: () => eventPage(),
  });
  const app = createAppState();
  app.sites = [site("s1")];
  app.selectedSiteId = "s1";
  app.applySavedSettings(settings("s1", { auto_sync_mode: mode }));
  return { app, bridge };
}

describe("pulse steps by automatic mode", () => {
  it.each([
    ["off", ["scan_local_folder", "list_events"], ["refresh_remote_media", "list_events"]],
    ["push", ["scan_local_folder", "list_events", "upload_pending", "list_events"], ["refresh_remote_media", "list_events", "upload_pending", "list_events"]],
    ["pull", ["scan_local_folder", "list_events"], ["refresh_remote_media", "list_events", "download_pending", "list_events"]],
    [
      "push_pull",
      ["scan_local_folder", "list_events", "upload_pending", "list_events"],
      ["refresh_remote_media", "list_events", "download_pending", "list_events", "upload_pending", "list_events"],
    ],
  ])("%s", async (mode, local, remote) => {
    const { app, bridge } = selected(mode);
    await app.localPulse();
    expect(bridge.commands()).toEqual(local);
    bridge.calls.length = 0;
    await app.remotePulse();
    expect(bridge.commands()).toEqual(remote);
    expect(app.busyLabel).toBe("");
  });

  it("an unsaved mode of the form acts from the next pulse; the saved settings bring it back", async () => {
    const { app, bridge } = selected("off");
    app.settingsForm.auto_sync_mode = "push";
    await app.localPulse();
    expect(bridge.commands()).toContain("upload_pending");
    app.applySavedSettings(app.savedSettings!);
    bridge.calls.length = 0;
    await app.localPulse();
    expect(bridge.commands()).not.toContain("upload_pending");
  });

  it("nothing automatic runs before the selected site's own settings have loaded", async () => {
    const { app, bridge } = selected("push_pull");
    app.savedSettings = settings("another-site", { auto_sync_mode: "push_pull" });
    await app.remotePulse();
    expect(bridge.commands()).toEqual(["refresh_remote_media", "list_events"]);
  });
});

describe("the gate", () => {
  it.each<[string, (app: AppState) => void]>([
    ["no site", (app) => (app.selectedSiteId = "")],
    ["a busy action", (app) => void app.beginRun("Replacing a.jpg")],
    ["the conversion dialog", (app) => (app.conversionDialogOpen = true)],
    ["a waiting conversion", (app) => (app.pendingConversion = { item: mediaItem({ id: "a" }), path: "/x.png", sourceExtension: "png", targetExtension: "jpg" })],
    ["the other pulse running", (app) => (app.timers.remotePulseRunning = true)],
  ])("closed by %s: a tick is lost", async (_name, close) => {
    const { app, bridge } = selected("push");
    close(app);
    await app.localPulse();
    expect(bridge.commands()).toEqual([]);
  });

  it("a pulse in flight keeps the other out until it ends; a failure ends it silently before the next step", async () => {
    const { app, bridge } = selected("push_pull");
    let fail: (reason: string) => void = () => undefined;
    bridge.handlers.refresh_remote_media = () => new Promise((_resolve, reject) => (fail = reject));
    const remote = app.remotePulse();
    await app.localPulse();
    await app.localPulse();
    expect(bridge.commands()).toEqual(["refresh_remote_media"]);
    fail("could not connect");
    await remote;
    await settle();
    await settle();
    // No download or upload after the failed refresh; the turned-away local tick runs once now.
    expect(bridge.commands()).toEqual(["refresh_remote_media", "scan_local_folder", "list_events", "upload_pending", "list_events"]);
    expect(toast.error).not.toHaveBeenCalled();
    expect([app.timers.remotePulseRunning, app.timers.localPulseRunning]).toEqual([false, false]);
  });

  it("timers started together: the remote tick that meets a slow local pulse runs right after it", async () => {
    const { app, bridge } = selected("off");
    bridge.handlers.scan_local_folder = () => new Promise((resolve) => setTimeout(() => resolve(list()), 300));
    app.startLocalPulse();
    app.startRemotePulse();
    await vi.advanceTimersByTimeAsync(10_400);
    expect(bridge.callsOf("refresh_remote_media")).toHaveLength(1);
    expect(bridge.callsOf("scan_local_folder")).toHaveLength(2);
    app.tearDown();
  });

  it("a tick turned away before teardown does not run once the window is torn down", async () => {
    const { app, bridge } = selected("off");
    let answer: (items: unknown) => void = () => undefined;
    bridge.handlers.refresh_remote_media = () => new Promise((resolve) => (answer = resolve));
    const remote = app.remotePulse();
    await app.localPulse();
    app.tearDown();
    answer(list());
    await remote;
    await settle();
    expect(bridge.commands()).toEqual(["refresh_remote_media", "list_events"]);
  });
});

describe("refreshWordPress", () => {
  it.each([
    [["b", "c"], "2 files deleted in WordPress"],
    [["b"], "1 file deleted in WordPress"],
    [[], null],
  ])("newly deleted %j", async (newly, title) => {
    const { app, bridge } = selected("off");
    app.mediaItems = [mediaItem({ id: "old", site_id: "s1", sync_status: "deleted_on_remote" })];
    bridge.handlers.refresh_remote_media = () => [
      mediaItem({ id: "old", site_id: "s1", sync_status: "deleted_on_remote" }),
      ...newly.map((id) => mediaItem({ id, site_id: "s1", sync_status: "deleted_on_remote" })),
    ];
    await app.refreshWordPress({ quiet: true });
    if (title) {
      expect(toast.warning).toHaveBeenCalledWith(title, {
        description: "Review the local copies from the sync progress menu.",
      });
    } else {
      expect(toast.warning).not.toHaveBeenCalled();
    }
    expect(app.mediaItems).toHaveLength(1 + newly.length);
  });

  it("the user's form closes the filters popover and shows the label while it runs", async () => {
    const { app, bridge } = selected("off");
    let seen = "";
    bridge.handlers.refresh_remote_media = () => ((seen = app.busyLabel), list());
    app.viewFiltersOpen = true;
    await app.refreshWordPress();
    expect([seen, app.busyLabel, app.viewFiltersOpen]).toEqual(["Refreshing WordPress media", "", false]);
  });
});

describe("timers and drops", () => {
  it("the local pulse ticks every 5 seconds without a site change shifting it", async () => {
    const { app, bridge } = selected("off");
    app.startLocalPulse();
    await vi.advanceTimersByTimeAsync(5_000);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(bridge.callsOf("scan_local_folder")).toHaveLength(2);
    app.tearDown();
  });

  it("drag events show and hide the overlay; a drop imports the paths", async () => {
    const { app, bridge } = selected("off");
    bridge.handlers.import_files = () => [];
    await app.listenForFileDrops();
    const fire = (type: string, detail: object = {}) =>
      window.dispatchEvent(new CustomEvent(`ambrel:drag-${type}`, { detail }));
    fire("enter", { paths: ["/x/a.jpg"], position: { x: 0, y: 0 } });
    expect(app.dropOverlayVisible).toBe(true);
    fire("leave");
    expect(app.dropOverlayVisible).toBe(false);
    fire("drop", { paths: ["/x/a.jpg"], position: { x: 0, y: 0 } });
    await settle();
    expect(app.dropOverlayVisible).toBe(false);
    expect(bridge.callsOf("import_files")).toEqual([{ siteId: "s1", paths: ["/x/a.jpg"] }]);
    app.tearDown();
    fire("enter", { paths: [], position: { x: 0, y: 0 } });
    expect(app.dropOverlayVisible).toBe(false);
  });
});
