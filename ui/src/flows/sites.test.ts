import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { toast } from "vue-sonner";
import { createAppState } from "@/app-state";
import { installFakeBridge, settle } from "@/test/fake-bridge";
import { eventPage, mediaItem, settings, site } from "@/test/fixtures";
import { submitConnect } from "@/components/connect/connect-flow";
import { useSiteSettingsForm } from "@/components/settings/site-settings-form";

vi.mock("vue-sonner", () => ({ toast: { error: vi.fn(), warning: vi.fn(), success: vi.fn(), dismiss: vi.fn() } }));

beforeEach(() => {
  vi.useFakeTimers();
  vi.mocked(toast.error).mockClear();
});
afterEach(() => vi.useRealTimers());

function siteCore(sites = [site("s1"), site("s2"), site("s3")]) {
  return installFakeBridge({
    list_sites: () => sites,
    refresh_site_icons: () => sites.map((entry) => ({ ...entry, site_icon_url: `https://${entry.id}/icon.png` })),
    list_media: ({ siteId }) => [mediaItem({ id: `${siteId}-a`, site_id: siteId as string })],
    list_events: () => eventPage({ total: 3 }),
    get_site_settings: ({ siteId }) => settings(siteId as string, { auto_sync_mode: "off" }),
    scan_local_folder: ({ siteId }) => [mediaItem({ id: `${siteId}-a`, site_id: siteId as string })],
    refresh_remote_media: ({ siteId }) => [mediaItem({ id: `${siteId}-a`, site_id: siteId as string })],
  });
}

describe("start-up", () => {
  it("with no site: nothing selected, no icon refresh, both timers tick without calling anything", async () => {
    const bridge = siteCore([]);
    const app = createAppState();
    await app.startUp();
    expect(bridge.commands()).toEqual(["list_sites"]);
    expect([app.selectedSiteId, app.savedSettings]).toEqual(["", null]);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(bridge.commands()).toEqual(["list_sites"]);
    expect(app.timers.localPulseTimer).toBeDefined();
    expect(app.timers.remotePulseTimer).toBeDefined();
    app.tearDown();
  });

  it("selects the first site, loads it, scans at once and refreshes one interval later", async () => {
    const bridge = siteCore();
    const app = createAppState();
    await app.startUp();
    await settle();
    expect(app.selectedSiteId).toBe("s1");
    expect(app.mediaItems.map((item) => item.id)).toEqual(["s1-a"]);
    expect(app.eventTotal).toBe(3);
    expect(app.savedSettings?.site_id).toBe("s1");
    expect(app.sites[0].site_icon_url).toBe("https://s1/icon.png");
    expect(bridge.commands().slice(0, 4)).toEqual(["list_sites", "list_media", "list_events", "get_site_settings"]);
    expect(bridge.callsOf("scan_local_folder")).toEqual([{ siteId: "s1", since: 0 }]);
    await vi.advanceTimersByTimeAsync(9_999);
    expect(bridge.callsOf("refresh_remote_media")).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(bridge.callsOf("refresh_remote_media")).toEqual([{ siteId: "s1", since: 0 }]);
    app.tearDown();
    const before = bridge.calls.length;
    await vi.advanceTimersByTimeAsync(60_000);
    expect(bridge.calls.length).toBe(before);
  });

  it("a failing site load applies none of the answers, runs no pulse, and still starts the timers", async () => {
    const bridge = siteCore();
    bridge.handlers.get_site_settings = () => {
      throw "database is locked";
    };
    const app = createAppState();
    await app.startUp();
    await settle();
    expect(app.selectedSiteId).toBe("s1");
    expect(app.mediaItems).toEqual([]);
    expect(app.eventTotal).toBe(0);
    expect(toast.error).toHaveBeenCalledWith("Action failed", { description: "database is locked" });
    expect(bridge.callsOf("scan_local_folder")).toEqual([]);
    expect(app.timers.localPulseTimer).toBeDefined();
    app.tearDown();
  });
});

describe("start-up failures", () => {
  it("a failing site list shows its toast, leaves the sites empty and still starts the timers", async () => {
    const bridge = siteCore();
    bridge.handlers.list_sites = () => {
      throw "unable to open database file";
    };
    const app = createAppState();
    await app.startUp();
    expect(toast.error).toHaveBeenCalledWith("Action failed", { description: "unable to open database file" });
    expect(app.sites).toEqual([]);
    expect(app.timers.remotePulseTimer).toBeDefined();
    app.tearDown();
  });

  it("a failing icon refresh keeps the sites as listed and shows nothing", async () => {
    const bridge = siteCore([site("s1")]);
    bridge.handlers.refresh_site_icons = () => {
      throw "HTTP 500";
    };
    const app = createAppState();
    await app.loadSites();
    await settle();
    expect(app.sites).toEqual([site("s1")]);
    expect(toast.error).not.toHaveBeenCalled();
  });

  it("a site removed or connected while the icons are fetched stays removed or listed", async () => {
    const bridge = siteCore([site("s1"), site("s2")]);
    let answer: () => void = () => undefined;
    bridge.handlers.refresh_site_icons = () =>
      new Promise((resolve) =>
        (answer = () => resolve([site("s1", { site_icon_url: "https://s1/icon.png" }), site("s2")])),
      );
    const app = createAppState();
    await app.loadSites();
    app.sites = [app.sites[0], site("s4")];
    answer();
    await settle();
    expect(app.sites).toEqual([site("s1", { site_icon_url: "https://s1/icon.png" }), site("s4")]);
  });
});

describe("selecting a site", () => {
  it("selecting the selected site again reloads it and scans once", async () => {
    const bridge = siteCore();
    const app = createAppState();
    await app.loadSites();
    await settle();
    app.selectedMediaIds = ["s1-a"];
    app.focusedMediaId = "s1-a";
    await app.selectSite("s1");
    await settle();
    expect(bridge.callsOf("list_media")).toHaveLength(2);
    expect(bridge.callsOf("scan_local_folder")).toHaveLength(2);
    expect(app.selectedMediaIds).toEqual([]);
  });

  it("an answer for a site no longer selected stays out of the list", async () => {
    const bridge = siteCore();
    let release: () => void = () => undefined;
    bridge.handlers.list_media = ({ siteId }) =>
      siteId === "s1"
        ? new Promise((resolve) => (release = () => resolve([mediaItem({ id: "old", site_id: "s1" })])))
        : [mediaItem({ id: "new", site_id: "s2" })];
    const app = createAppState();
    app.sites = [site("s1"), site("s2")];
    const first = app.selectSite("s1");
    await app.selectSite("s2");
    release();
    await first;
    expect(app.selectedSiteId).toBe("s2");
    expect(app.mediaItems.map((item) => item.site_id)).toEqual(["s2"]);
    expect(app.savedSettings?.site_id).toBe("s2");
  });

  it("a failed media-list load applies neither the activity nor the settings that did arrive", async () => {
    const bridge = siteCore([site("s1")]);
    const app = createAppState();
    await app.loadSites();
    await settle();
    const shown = { saved: app.savedSettings, form: { ...app.settingsForm }, events: app.eventTotal };
    bridge.handlers.get_site_settings = () => settings("s1", { auto_sync_mode: "push_pull", remote_refresh_interval_seconds: 60 });
    bridge.handlers.list_events = () => eventPage({ total: 40 });
    bridge.handlers.list_media = () => {
      throw "database is locked";
    };
    await expect(app.selectSite("s1")).rejects.toThrow("database is locked");
    expect({ saved: app.savedSettings, form: app.settingsForm, events: app.eventTotal }).toEqual(shown);
    expect(app.mediaItems.map((item) => item.id)).toEqual(["s1-a"]);
    expect(toast.error).toHaveBeenCalledWith("Action failed", { description: "database is locked" });
  });

  it("a site switch during a held pulse shows the new site's list at once; the pulse's late answers change nothing", async () => {
    const bridge = siteCore([site("s1"), site("s2")]);
    const app = createAppState();
    await app.loadSites();
    await settle();
    let release: () => void = () => undefined;
    bridge.handlers.refresh_remote_media = () =>
      new Promise((_, reject) => (release = () => reject("WordPress returned HTTP 401 Unauthorized: ")));
    const pulse = app.remotePulse();
    await settle();
    expect(app.timers.remotePulseRunning).toBe(true);

    await app.selectSite("s2");
    expect(app.mediaItems.map((item) => item.id)).toEqual(["s2-a"]);
    expect(app.savedSettings?.site_id).toBe("s2");
    expect(app.isBusy).toBe(false);

    release();
    await pulse;
    await settle();
    expect(app.mediaItems.map((item) => item.id)).toEqual(["s2-a"]);
    expect(toast.error).not.toHaveBeenCalled();
  });

  it("a settings save and a connect are sent while a pulse is held", async () => {
    const bridge = siteCore([site("s1")]);
    bridge.handlers.update_site_settings = ({ siteId }) => settings(siteId as string, { auto_sync_mode: "pull" });
    bridge.handlers.connect_site = () => site("s9");
    const app = createAppState();
    await app.loadSites();
    await settle();
    bridge.handlers.scan_local_folder = () => new Promise(() => undefined);
    void app.localPulse();
    await settle();
    expect(app.timers.localPulseRunning).toBe(true);

    app.settingsForm.auto_sync_mode = "pull";
    await useSiteSettingsForm(app).saveSiteSettings();
    expect(app.savedSettings?.auto_sync_mode).toBe("pull");
    await submitConnect(app);
    expect(app.selectedSiteId).toBe("s9");
    expect(app.mediaItems.map((item) => item.id)).toEqual(["s9-a"]);
    expect(app.timers.localPulseRunning).toBe(true);
  });

  it("saved settings restart a running remote timer with the new interval", async () => {
    const bridge = siteCore([site("s1")]);
    const app = createAppState();
    await app.startUp();
    app.applySavedSettings(settings("s1", { remote_refresh_interval_seconds: 30, auto_sync_mode: "off" }));
    app.settingsForm.remote_refresh_interval_seconds = 5; // typed, not saved
    await vi.advanceTimersByTimeAsync(29_999);
    expect(bridge.callsOf("refresh_remote_media")).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(bridge.callsOf("refresh_remote_media")).toHaveLength(1);
    app.tearDown();
  });

  it("opening another site's settings selects and loads it first", async () => {
    const bridge = siteCore();
    const app = createAppState();
    await app.loadSites();
    await app.openSiteSettings("s3");
    expect([app.selectedSiteId, app.currentView, app.savedSettings?.site_id]).toEqual(["s3", "site-settings", "s3"]);
    expect(bridge.callsOf("list_media").at(-1)).toEqual({ siteId: "s3", since: 0, limit: 300 });
  });

  it("setView to the trash resets the status filter and clears the selection", () => {
    installFakeBridge();
    const app = createAppState();
    app.statusFilter = "pending_upload";
    app.selectedMediaIds = ["x"];
    app.setView("trash");
    expect([app.currentView, app.statusFilter, app.selectedMediaIds]).toEqual(["trash", "all", []]);
  });
});
