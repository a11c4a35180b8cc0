import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { toast } from "vue-sonner";
import { createAppState, type AppState } from "@/app-state";
import { installFakeBridge, settle, type FakeBridge } from "@/test/fake-bridge";
import { eventPage, mediaItem, settings, site } from "@/test/fixtures";
import { automaticFailureCause } from "./automatic-failures";

vi.mock("vue-sonner", () => ({ toast: { error: vi.fn(), warning: vi.fn(), success: vi.fn(), dismiss: vi.fn() } }));

beforeEach(() => {
  vi.useFakeTimers();
  vi.mocked(toast.warning).mockClear();
  vi.mocked(toast.error).mockClear();
  vi.mocked(toast.dismiss).mockClear();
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

  it("a pulse in flight keeps the other out until it ends; a failure ends it before the next step", async () => {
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
    expect(vi.mocked(toast.error).mock.calls.map(([title, options]) => [title, options?.description])).toEqual([
      ["Automatic sync of Site s1 failed", "could not connect"],
    ]);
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

describe("automatic failures", () => {
  const refused = "WordPress returned HTTP 401 Unauthorized: ";
  const refusedTitle =
    "Automatic sync of Site s1 failed: the user name or application password was refused; check them in WordPress, and where a new password is needed, remove the site and connect it again, which keeps its files";
  const toastTitles = () => vi.mocked(toast.error).mock.calls.map(([title]) => title);

  // The refresh answers in turn: a text is a failure with that message, null the list.
  function answering(bridge: FakeBridge, answers: (string | null)[]): void {
    bridge.handlers.refresh_remote_media = () => {
      const answer = answers.shift();
      if (answer) throw answer;
      return list();
    };
  }

  it("a 401 gives one toast, a second 401 none, and after a run that succeeded one again", async () => {
    const { app, bridge } = selected("off");
    answering(bridge, [refused, refused, null, refused]);
    for (let pulse = 0; pulse < 4; pulse += 1) await app.remotePulse();
    const shown = [refusedTitle, { id: "automatic-failure:s1", description: refused, duration: Infinity }];
    expect(vi.mocked(toast.error).mock.calls).toEqual([shown, shown]);
    expect(toast.dismiss).toHaveBeenCalledWith("automatic-failure:s1");
    expect(bridge.callsOf("refresh_remote_media")).toHaveLength(4);
  });

  it("a changed cause is told again; the other pulse failing with the cause shown is not", async () => {
    const { app, bridge } = selected("push");
    bridge.handlers.upload_pending = () => {
      throw refused;
    };
    answering(bridge, [refused, "error sending request for url (https://s1.example/wp-json/ambrel/v1/media)"]);
    await app.localPulse();
    await app.remotePulse();
    expect(toastTitles()).toEqual([refusedTitle]);
    await app.remotePulse();
    expect(toastTitles()).toEqual([refusedTitle, "Automatic sync of Site s1 failed: the site could not be reached"]);
  });

  it.each([
    ["WordPress returned HTTP 403 Forbidden: {}", "refused"],
    [
      "http://localhost/blog redirected to http://127.0.0.1/blog; your password is not sent to another address. Connect the site at http://127.0.0.1/blog.",
      "moved",
    ],
    ["WordPress returned HTTP 500 Internal Server Error: oops", "status 500"],
    ["connection stalled (less than 1 byte a second for 30 seconds) for url (https://a.example/x)", "unreachable"],
    ["error decoding response body for url (https://a.example/page/2)", "message error decoding response body"],
  ])("the cause of %j", (text, key) => {
    expect(automaticFailureCause(text).key).toBe(key);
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
    app.currentView = "activity";
    await app.refreshWordPress({ quiet: true });
    if (title) {
      expect(toast.warning).toHaveBeenCalledWith(title, {
        description: "Review their local copies in the library under the status Deleted in WordPress.",
        action: { label: "Show", onClick: expect.any(Function) },
        duration: Infinity,
      });
      // The action shows what the text says: the library, filtered to those items.
      const action = vi.mocked(toast.warning).mock.calls[0][1]?.action as { onClick: (event: MouseEvent) => void };
      action.onClick(new MouseEvent("click"));
      expect([app.currentView, app.statusFilter]).toEqual(["library", "deleted_on_remote"]);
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
