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
const holdsNone =
  "The sync folder /media/usb/site holds none of Photos's files. If it is on a drive or card, connect that one; to fill this folder from WordPress again, remove the site and connect it again with this folder (WordPress keeps its files).";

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
    list_media: list,
    upload_media: ({ mediaItemId }) => setStatus(mediaItemId, "synced"),
    replace_remote: ({ mediaItemId }) => setStatus(mediaItemId, "synced"),
    import_files: () => [mediaItem({ id: "new", site_id: "s1", sync_status: "pending_upload" })],
    "shell:dialog.open": () => "/home/me/new.jpg",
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
    ["trash_remote", holdsNone],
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

  it("while it lasts, the page starts no download, import or upload, and tells the user why each is refused", async () => {
    const { app, bridge } = unplugged("ask", missing);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(app.syncFolderProblem).toBe(missing);
    vi.mocked(toast.error).mockClear();
    const [, upload, download] = initialRows();
    const asked = [
      () => app.downloadRemoteOnly(),
      () => app.uploadLocalChanges(),
      () => app.importPaths(["/home/me/new.jpg"]),
      () => app.chooseFilesToAdd(),
      () => app.downloadItem(download),
      () => app.uploadItem({ ...upload, sync_status: "pending_upload", wp_attachment_id: null }),
      () => app.chooseReplacement(download),
      () => app.replaceItem(download, "/home/me/new.jpg", false),
    ];
    for (const ask of asked) await ask();
    await vi.advanceTimersByTimeAsync(30_000); // the pulses go on meanwhile
    await settle();
    for (const command of ["download_media", "download_pending", "upload_media", "upload_pending", "import_files", "replace_remote", "shell:dialog.open"]) {
      expect(bridge.callsOf(command), command).toEqual([]);
    }
    expect(vi.mocked(toast.error).mock.calls).toEqual(
      asked.map(() => ["Sync folder unavailable", expect.objectContaining({ description: missing })]),
    );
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
    [holdsNone, true],
    ["The sync folder /media/usb/site overlaps the sync folder of Other (/media/usb). Remove one of the two sites and connect it again with a folder of its own (removing a site keeps its files); nothing was changed.", true],
    ["Could not read /media/usb/site/a.jpg: Permission denied (os error 13)", false],
    ["database is locked", false],
  ])("%s is a folder failure: %s", (text, expected) => {
    expect(isSyncFolderFailure(text)).toBe(expected);
  });
});
