// Runs that overlap: the user's runs beside each other and beside the pulses, and a batch whose
// site stops being the selected one. The fake core keeps rows per site and counts the WordPress
// attachments each file ends with; `upload_media` creates one whatever the row holds, as a core
// without its own guard would, so that only the page's decisions keep the count at one.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { toast } from "vue-sonner";
import { createAppState, type AppState } from "@/app-state";
import type { MediaItem } from "@/state/records";
import { installFakeBridge, settle, type FakeBridge } from "@/test/fake-bridge";
import { eventPage, mediaItem, settings, site } from "@/test/fixtures";

vi.mock("vue-sonner", () => ({ toast: { error: vi.fn(), warning: vi.fn(), success: vi.fn(), dismiss: vi.fn() } }));

beforeEach(() => {
  for (const kind of ["error", "warning", "success"] as const) vi.mocked(toast[kind]).mockClear();
});

// A promise the test lets go of when it chooses.
function gate(): { wait: Promise<void>; open: () => void } {
  let open: () => void = () => undefined;
  const wait = new Promise<void>((resolve) => (open = resolve));
  return { wait, open };
}

interface FakeCore {
  bridge: FakeBridge;
  rows: Map<string, MediaItem>;
  attachments: Map<string, number>;
  // Held commands: a command named here waits for its gate before it acts.
  hold: Map<string, Promise<void>>;
}

function fakeCore(initial: MediaItem[]): FakeCore {
  const rows = new Map(initial.map((item) => [item.id, item]));
  const attachments = new Map<string, number>();
  const hold = new Map<string, Promise<void>>();
  let nextAttachment = 100;
  const siteRows = (siteId: unknown) => [...rows.values()].filter((item) => item.site_id === siteId);
  const attach = (id: string): MediaItem => {
    attachments.set(id, (attachments.get(id) ?? 0) + 1);
    const row = { ...rows.get(id)!, wp_attachment_id: (nextAttachment += 1), sync_status: "synced" };
    rows.set(id, row);
    return row;
  };
  const held = async (cmd: string) => {
    await hold.get(cmd);
  };
  const bridge = installFakeBridge({
    list_sites: () => [site("s1"), site("s2")],
    list_media: ({ siteId }) => siteRows(siteId),
    list_events: () => eventPage(),
    get_site_settings: ({ siteId }) => settings(siteId as string, { auto_sync_mode: "push" }),
    scan_local_folder: ({ siteId }) => siteRows(siteId),
    refresh_remote_media: ({ siteId }) => siteRows(siteId),
    upload_pending: async ({ siteId }) => {
      const chosen = siteRows(siteId).filter((item) => item.sync_status === "pending_upload");
      await held("upload_pending");
      for (const item of chosen) attach(item.id);
      return siteRows(siteId);
    },
    upload_media: async ({ mediaItemId }) => {
      await held("upload_media");
      return attach(mediaItemId as string);
    },
    replace_remote: async ({ mediaItemId }) => {
      await held("replace_remote");
      const row = { ...rows.get(mediaItemId as string)!, sync_status: "synced" };
      rows.set(row.id, row);
      return row;
    },
    download_media: ({ mediaItemId }) => {
      const row = { ...rows.get(mediaItemId as string)!, sync_status: "synced" };
      rows.set(row.id, row);
      return row;
    },
  });
  return { bridge, rows, attachments, hold };
}

const pending = (id: string, siteId = "s1", fields: Partial<MediaItem> = {}) =>
  mediaItem({ id, site_id: siteId, sync_status: "pending_upload", local_path: `/sync/${siteId}/${id}.jpg`, ...fields });

// Site s1 selected and loaded, in the given automatic mode.
function selectedApp(core: FakeCore, mode = "off"): AppState {
  const app = createAppState();
  app.sites = [site("s1"), site("s2")];
  app.setSelectedSite("s1");
  app.applySavedSettings(settings("s1", { auto_sync_mode: mode }));
  app.mediaItems = [...core.rows.values()].filter((item) => item.site_id === "s1");
  return app;
}

describe("busy state across overlapping runs", () => {
  it("stays until the last run ends: a run ending beside a batch clears nothing, pulses and a second batch stay out", async () => {
    const core = fakeCore([pending("a"), mediaItem({ id: "d", site_id: "s1", sync_status: "pending_download" })]);
    const app = selectedApp(core);
    const upload = gate();
    core.hold.set("upload_media", upload.wait);
    const batch = app.uploadLocalChanges();
    await settle();
    expect(app.busyLabel).toBe("Uploading local changes");
    await app.runCommand("list_sites", undefined, "Loading sites");
    expect([app.isBusy, app.busyLabel]).toEqual([true, "Uploading local changes"]);

    await app.localPulse();
    await app.remotePulse();
    await app.downloadRemoteOnly();
    expect(toast.warning).toHaveBeenCalledWith("Sync is already running", expect.anything());
    expect(core.bridge.commands()).toEqual(["list_media", "upload_media", "list_sites"]);
    expect(app.progressRows.map((row) => row.id)).toEqual(["a"]);

    upload.open();
    await batch;
    expect([app.isBusy, app.busyLabel]).toEqual([false, ""]);
    await app.localPulse();
    expect(core.bridge.callsOf("scan_local_folder")).toHaveLength(1);
  });

  it("a batch started while a pulse uploads waits for the pulse, then uploads only what is still pending", async () => {
    const core = fakeCore([pending("a"), pending("b", "s1", { sync_status: "synced" })]);
    const app = selectedApp(core, "push");
    const pulseUpload = gate();
    core.hold.set("upload_pending", pulseUpload.wait);
    const pulse = app.localPulse();
    await settle();
    expect(core.bridge.commands()).toEqual(["scan_local_folder", "list_events", "upload_pending"]);
    // The entries stay enabled during a pulse: the user starts the batch now.
    expect(app.isBusy).toBe(false);
    core.rows.set("b", pending("b")); // a file saved while the pulse uploads
    const batch = app.uploadLocalChanges();
    await settle();
    expect(app.busyLabel).toBe("Uploading local changes");
    expect(core.bridge.callsOf("upload_media")).toEqual([]);

    pulseUpload.open();
    await pulse;
    await batch;
    expect(core.bridge.callsOf("upload_media").map((args) => args.mediaItemId)).toEqual(["b"]);
    expect(Object.fromEntries(core.attachments)).toEqual({ a: 1, b: 1 });
    expect(app.isBusy).toBe(false);
  });

  it("a single action started while a pulse runs is sent only after the pulse has ended", async () => {
    const core = fakeCore([pending("a", "s1", { sync_status: "pending_replace", wp_attachment_id: 5 })]);
    const app = selectedApp(core, "push");
    const pulseUpload = gate();
    core.hold.set("upload_pending", pulseUpload.wait);
    const pulse = app.localPulse();
    await settle();
    const replacing = app.runCommand("replace_remote", { siteId: "s1", mediaItemId: "a" }, "Replacing a.jpg");
    await settle();
    expect([app.busyLabel, core.bridge.callsOf("replace_remote")]).toEqual(["Replacing a.jpg", []]);
    pulseUpload.open();
    await pulse;
    await replacing;
    expect(core.bridge.commands().slice(-2)).toEqual(["list_events", "replace_remote"]);
  });
});

describe("the user's batch works from its own site's rows", () => {
  it("a site switch mid-batch: the old site's replacement goes out as a replacement, the new site's view is left alone", async () => {
    const core = fakeCore([
      pending("r", "s1", { sync_status: "pending_replace", wp_attachment_id: 5 }),
      pending("u", "s1"),
      mediaItem({ id: "x", site_id: "s2", sync_status: "conflict" }),
    ]);
    const app = selectedApp(core);
    const replacement = gate();
    core.hold.set("replace_remote", replacement.wait);

    const batch = app.uploadLocalChanges();
    await settle();
    await app.selectSite("s2");
    app.statusFilter = "conflict";
    app.selectOnly("x");
    replacement.open();
    await batch;

    expect(core.bridge.callsOf("replace_remote")).toEqual([
      { siteId: "s1", mediaItemId: "r", replacementPath: "/sync/s1/r.jpg", allowConversion: true },
    ]);
    expect(core.bridge.callsOf("upload_media")).toEqual([{ siteId: "s1", mediaItemId: "u" }]);
    expect(Object.fromEntries(core.attachments)).toEqual({ u: 1 });
    expect(app.mediaItems.map((item) => item.id)).toEqual(["x"]);
    expect([app.selectedMediaIds, app.statusFilter, app.currentView]).toEqual([["x"], "conflict", "library"]);
  });

  it("skips as done a row that no longer needs its action, also when its command is refused for that reason", async () => {
    const core = fakeCore([
      pending("a"),
      pending("b", "s1", { sync_status: "pending_replace", wp_attachment_id: 5 }),
      pending("c"),
    ]);
    const app = selectedApp(core);
    core.bridge.handlers.upload_media = ({ mediaItemId }) => {
      // Uploaded a moment ago by other means: the core refuses a second attachment.
      core.rows.set("a", { ...core.rows.get("a")!, sync_status: "synced", wp_attachment_id: 9 });
      throw `${mediaItemId}.jpg already has a WordPress attachment.`;
    };
    core.bridge.handlers.replace_remote = ({ mediaItemId }) => {
      core.rows.delete("c"); // the replacement took the other file with it
      return { ...core.rows.get(mediaItemId as string)!, sync_status: "synced" };
    };
    await app.uploadLocalChanges();
    expect(toast.error).not.toHaveBeenCalled();
    expect(core.bridge.callsOf("upload_media").map((args) => args.mediaItemId)).toEqual(["a"]);
    expect(core.bridge.callsOf("replace_remote").map((args) => args.mediaItemId)).toEqual(["b"]);
    expect(app.progressRows.map((row) => [row.id, row.status])).toEqual([
      ["a", "done"],
      ["b", "done"],
      ["c", "done"],
    ]);
  });

  it("a pending replacement is never sent as a new upload, whatever its attachment field says", async () => {
    const core = fakeCore([pending("r", "s1", { sync_status: "pending_replace", wp_attachment_id: null })]);
    const app = selectedApp(core);
    await app.uploadLocalChanges();
    expect(core.bridge.callsOf("upload_media")).toEqual([]);
    expect(core.bridge.callsOf("replace_remote").map((args) => args.mediaItemId)).toEqual(["r"]);
  });
});
