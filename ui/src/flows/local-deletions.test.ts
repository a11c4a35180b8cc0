import { beforeEach, describe, expect, it, vi } from "vitest";
import { nextTick } from "vue";
import { toast } from "vue-sonner";
import { createAppState, type AppState } from "@/app-state";
import { installFakeBridge, settle, type FakeBridge } from "@/test/fake-bridge";
import { eventPage, mediaItem, settings, site } from "@/test/fixtures";

vi.mock("vue-sonner", () => ({ toast: { error: vi.fn(), warning: vi.fn(), success: vi.fn() } }));

beforeEach(() => {
  for (const kind of ["error", "warning", "success"] as const) vi.mocked(toast[kind]).mockClear();
});

const removed = (id: string, attachment: number | null = 7) =>
  mediaItem({ id, site_id: "s1", sync_status: "pending_delete", wp_attachment_id: attachment });

function withBehaviour(behaviour: string): { app: AppState; bridge: FakeBridge } {
  const bridge = installFakeBridge({
    list_events: () => eventPage(),
    download_media: ({ mediaItemId }) => mediaItem({ id: mediaItemId as string, site_id: "s1", sync_status: "synced", wp_attachment_id: 7 }),
    delete_remote: ({ mediaItemId }) => mediaItem({ id: mediaItemId as string, site_id: "s1", sync_status: "trashed", wp_attachment_id: 7 }),
  });
  const app = createAppState();
  app.sites = [site("s1")];
  app.selectedSiteId = "s1";
  app.applySavedSettings(settings("s1", { local_delete_behavior: behaviour }));
  return { app, bridge };
}

async function listChange(app: AppState, items: ReturnType<typeof mediaItem>[]): Promise<void> {
  app.mediaItems = items;
  await nextTick();
  await settle();
}

describe("asking", () => {
  it("opens once for two removals; Not Now leaves them alone; a third removal asks about the third only", async () => {
    const { app, bridge } = withBehaviour("ask");
    await listChange(app, [removed("a"), removed("b"), removed("local-only", null)]);
    expect(app.localDeletionDialogOpen).toBe(true);
    expect(app.undismissedLocalDeletions.map((item) => item.id)).toEqual(["a", "b"]);
    app.setLocalDeletionDialogOpen(false); // Escape or a click outside counts as Not Now
    expect(app.localDeletionDialogOpen).toBe(false);
    await listChange(app, [removed("a"), removed("b")]);
    expect(app.localDeletionDialogOpen).toBe(false);
    await listChange(app, [removed("a"), removed("b"), removed("c")]);
    expect(app.localDeletionDialogOpen).toBe(true);
    expect(app.undismissedLocalDeletions.map((item) => item.id)).toEqual(["c"]);
    expect(bridge.commands()).toEqual([]);
  });

  it("a dismissal ends when the item stops being removed, so a new removal is handled anew", async () => {
    const { app } = withBehaviour("ask");
    await listChange(app, [removed("a")]);
    app.dismissLocalDeletions();
    await listChange(app, [mediaItem({ id: "a", site_id: "s1", sync_status: "synced", wp_attachment_id: 7 })]);
    expect(app.dismissedLocalDeletionIds.size).toBe(0);
    await listChange(app, [removed("a")]);
    expect(app.localDeletionDialogOpen).toBe(true);
  });

  it("stays closed while an action is busy and opens at the first list change after it", async () => {
    const { app } = withBehaviour("ask");
    const endRun = app.beginRun("Uploading local changes");
    await listChange(app, [removed("a")]);
    expect(app.localDeletionDialogOpen).toBe(false);
    endRun();
    await nextTick();
    expect(app.localDeletionDialogOpen).toBe(false);
    await listChange(app, [removed("a")]);
    expect(app.localDeletionDialogOpen).toBe(true);
  });

  it("waits for the selected site's own settings", async () => {
    const { app } = withBehaviour("ask");
    app.savedSettings = null;
    await listChange(app, [removed("a")]);
    expect(app.localDeletionDialogOpen).toBe(false);
  });
});

describe("standing answers", () => {
  it("download_again downloads without asking and selects the file", async () => {
    const { app, bridge } = withBehaviour("download_again");
    await listChange(app, [removed("a")]);
    expect(bridge.callsOf("download_media")).toEqual([{ siteId: "s1", mediaItemId: "a" }]);
    expect(toast.success).toHaveBeenCalledWith("1 file downloaded again");
    expect([app.selectedMediaIds, app.busyLabel, app.localDeletionDialogOpen]).toEqual([["a"], "", false]);
  });

  it("an unsaved change of the form's behaviour acts at the next check", async () => {
    const { app, bridge } = withBehaviour("ask");
    app.settingsForm.local_delete_behavior = "trash_remote";
    await listChange(app, [removed("a"), removed("b")]);
    expect(bridge.callsOf("delete_remote").map((args) => args.mediaItemId)).toEqual(["a", "b"]);
    expect(toast.success).toHaveBeenCalledWith("2 files moved to trash");
  });

  it("shows the busy label while it runs and stops at the first failure, counting what was done", async () => {
    const { app, bridge } = withBehaviour("trash_remote");
    const labels: string[] = [];
    bridge.handlers.delete_remote = ({ mediaItemId }) => {
      labels.push(app.busyLabel);
      if (mediaItemId === "b") throw "Sorry, you are not allowed to delete this item.";
      return mediaItem({ id: mediaItemId as string, site_id: "s1", sync_status: "trashed", wp_attachment_id: 7 });
    };
    await listChange(app, [removed("a"), removed("b"), removed("c")]);
    expect(labels).toEqual(["Moving 3 deleted local files to trash", "Moving 3 deleted local files to trash"]);
    expect(toast.error).toHaveBeenCalledWith("Move to trash failed", {
      description: "1 file moved before the error. Sorry, you are not allowed to delete this item.",
    });
    expect(app.busyLabel).toBe("");
    expect(app.mediaItems.find((item) => item.id === "a")?.sync_status).toBe("trashed");
  });

  it("a run that waits for a pulse under way acts on nothing once another site is selected", async () => {
    const { app, bridge } = withBehaviour("trash_remote");
    let endPulse: () => void = () => undefined;
    app.timers.runningPulse = new Promise<void>((resolve) => (endPulse = resolve));
    await listChange(app, [removed("a")]);
    expect(app.busyLabel).toBe("Moving 1 deleted local file to trash");
    app.setSelectedSite("s2");
    app.mediaItems = [mediaItem({ id: "z", site_id: "s2", sync_status: "pending_delete", wp_attachment_id: 3 })];
    app.timers.runningPulse = null;
    endPulse();
    await settle();
    expect(bridge.callsOf("delete_remote")).toEqual([]);
    expect(app.isBusy).toBe(false);
  });

  it("Download Again with an emptied list just closes the dialog", async () => {
    const { app, bridge } = withBehaviour("ask");
    app.localDeletionDialogOpen = true;
    await app.downloadLocalDeletionsAgain();
    expect([app.localDeletionDialogOpen, bridge.commands()]).toEqual([false, []]);
  });
});
