// A sync folder that cannot be read (an unplugged drive, a renamed folder): the scan fails and
// changes nothing; the page says so once and acts on none of the folder's files meanwhile.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { toast } from "vue-sonner";
import { createAppState, type AppState } from "@/app-state";
import { installFakeBridge, settle, type FakeBridge } from "@/test/fake-bridge";
import { eventPage, mediaItem, settings, site } from "@/test/fixtures";
import { isSyncFolderFailure } from "./sync-folder";

vi.mock("vue-sonner", () => ({ toast: { error: vi.fn(), warning: vi.fn(), success: vi.fn(), dismiss: vi.fn() } }));

beforeEach(() => {
  vi.useFakeTimers();
  for (const kind of ["error", "warning", "success", "dismiss"] as const) vi.mocked(toast[kind]).mockClear();
});
afterEach(() => vi.useRealTimers());

const missing = "The sync folder /media/usb/site is missing. Reconnect its drive or restore it; nothing was changed.";
const notFolder = "The sync folder /media/usb/site is not a folder. Restore it; nothing was changed.";

// Linked items that an earlier state of the site holds as removed locally, and a file that is
// only waiting to be downloaded.
const initialRows = () => [
  mediaItem({ id: "a", site_id: "s1", sync_status: "pending_delete", wp_attachment_id: 7 }),
  mediaItem({ id: "b", site_id: "s1", sync_status: "pending_delete", wp_attachment_id: 8 }),
  mediaItem({ id: "c", site_id: "s1", sync_status: "pending_download", wp_attachment_id: 9 }),
];

// The site with the pulses running and its folder unreadable until `plugIn`, after which its
// scan finds "b" back in place and "a" still gone.
function unplugged(behaviour: string, failure: string): { app: AppState; bridge: FakeBridge; plugIn(): void } {
  const rows = new Map(initialRows().map((item) => [item.id, item]));
  const list = () => [...rows.values()];
  const setStatus = (id: unknown, sync_status: string) => {
    rows.set(id as string, { ...rows.get(id as string)!, sync_status });
    return rows.get(id as string)!;
  };
  let readable = false;
  const bridge = installFakeBridge({
    scan_local_folder: () => {
      if (!readable) throw failure;
      return list();
    },
    refresh_remote_media: list,
    list_events: () => eventPage(),
    download_pending: list,
    upload_pending: list,
    download_media: ({ mediaItemId }) => setStatus(mediaItemId, "synced"),
    delete_remote: ({ mediaItemId }) => setStatus(mediaItemId, "trashed"),
  });
  const app = createAppState();
  app.sites = [site("s1")];
  app.setSelectedSite("s1");
  app.applySavedSettings(settings("s1", { auto_sync_mode: "push_pull", local_delete_behavior: behaviour }));
  app.startLocalPulse();
  app.startRemotePulse();
  const plugIn = () => {
    readable = true;
    setStatus("b", "synced");
  };
  return { app, bridge, plugIn };
}

describe("a sync folder that cannot be read", () => {
  it.each([
    ["ask", missing],
    ["download_again", missing],
    ["trash_remote", missing],
    ["trash_remote", notFolder],
  ])("under %s (%s): nothing trashed, nothing downloaded, the failure shown once", async (behaviour, failure) => {
    const { app, bridge } = unplugged(behaviour, failure);
    await vi.advanceTimersByTimeAsync(30_000);
    await settle();
    expect(bridge.callsOf("scan_local_folder").length).toBeGreaterThanOrEqual(3);
    expect(bridge.callsOf("refresh_remote_media").length).toBeGreaterThanOrEqual(2);
    // The refresh brought the removed items into the list; none of them was acted on.
    expect(app.localDeletions.map((item) => item.id)).toEqual(["a", "b"]);
    for (const command of ["download_media", "delete_remote", "download_pending", "upload_pending"]) {
      expect(bridge.callsOf(command), command).toEqual([]);
    }
    expect(app.localDeletionDialogOpen).toBe(false);
    expect(toast.error).toHaveBeenCalledTimes(1);
    expect(toast.error).toHaveBeenCalledWith("Sync folder unavailable", expect.objectContaining({ description: failure }));
    app.tearDown();
  });

  it("once the folder is back the message goes and the site's behaviour applies again", async () => {
    const { app, bridge, plugIn } = unplugged("trash_remote", missing);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(app.syncFolderProblem).toBe(missing);
    plugIn(); // the scan now answers "a" still removed locally
    await vi.advanceTimersByTimeAsync(5_000);
    await settle();
    expect(app.syncFolderProblem).toBe("");
    expect(toast.dismiss).toHaveBeenCalledTimes(1);
    expect(bridge.callsOf("delete_remote").map((args) => args.mediaItemId)).toEqual(["a"]);
    app.tearDown();
  });

  it("a scan the user starts shows its own failure; the pulses after it add nothing", async () => {
    const { app } = unplugged("ask", missing);
    await expect(app.scanLocalFiles()).rejects.toThrow(missing);
    await vi.advanceTimersByTimeAsync(15_000);
    expect(vi.mocked(toast.error).mock.calls).toEqual([["Action failed", { description: missing }]]);
    app.tearDown();
  });

  it.each([
    [missing, true],
    [notFolder, true],
    ["Could not read /media/usb/site/a.jpg: Permission denied (os error 13)", false],
    ["database is locked", false],
  ])("%s is a folder failure: %s", (text, expected) => {
    expect(isSyncFolderFailure(text)).toBe(expected);
  });
});
