import { beforeEach, describe, expect, it, vi } from "vitest";
import { toast } from "vue-sonner";
import { createAppState, type AppState } from "@/app-state";
import { installFakeBridge, type CommandHandler } from "@/test/fake-bridge";
import { eventPage, mediaItem, site } from "@/test/fixtures";
import type { MediaItem } from "@/state/records";
import { createMediaActions } from "./media-actions";

vi.mock("vue-sonner", () => ({ toast: { error: vi.fn(), warning: vi.fn(), success: vi.fn(), dismiss: vi.fn() } }));

beforeEach(() => {
  vi.mocked(toast.error).mockClear();
  vi.mocked(toast.warning).mockClear();
  vi.mocked(toast.success).mockClear();
});

const linked = (id: string, fields: Partial<MediaItem> = {}) => mediaItem({ id, wp_attachment_id: 10, ...fields });

// A state with one selected site, its list, and a bridge that answers the questions with
// `answer`, echoes the item for single-item commands with `status`, and records every call.
function setUp(items: MediaItem[], options: { answer?: boolean; handlers?: Record<string, CommandHandler> } = {}) {
  const app: AppState = createAppState();
  app.sites = [site("site-1")];
  app.selectedSiteId = "site-1";
  app.mediaItems = items;
  const questions: string[] = [];
  const byId = (args: Record<string, unknown>) => app.mediaById.get(args.mediaItemId as string)!;
  const bridge = installFakeBridge({
    "shell:dialog.ask": (args) => (questions.push(args.message as string), options.answer ?? true),
    list_events: () => eventPage(),
    delete_remote: (args) => ({ ...byId(args), sync_status: "trashed" }),
    restore_remote: (args) => ({ ...byId(args), sync_status: "synced" }),
    delete_permanently_remote: () => null,
    delete_local_copy: () => null,
    upload_media: (args) => ({ ...byId(args), sync_status: "synced", wp_attachment_id: 11 }),
    ignore_media_difference: (args) => ({ ...byId(args), ignored_status: byId(args).sync_status, sync_status: "ignored" }),
    unignore_media_difference: (args) => ({ ...byId(args), sync_status: byId(args).ignored_status, ignored_status: null }),
    ...options.handlers,
  });
  const loadSelectedSite = vi.fn(async () => undefined);
  app.loadSelectedSite = loadSelectedSite;
  const actions = createMediaActions(app);
  const commands = () => bridge.calls.map((call) => call.cmd).filter((cmd) => !cmd.startsWith("shell:"));
  return { app, actions, bridge, questions, commands, loadSelectedSite };
}

describe("selection flows", () => {
  it("trashes the active attachments of the selection and names the skipped ones", async () => {
    const { app, actions, questions, commands } = setUp([linked("a"), mediaItem({ id: "local" }), linked("b")]);
    app.selectedMediaIds = ["a", "local", "b"];
    app.focusedMediaId = "a";
    await actions.trashSelected();
    expect(questions).toEqual(["Move 2 selected files to WordPress trash? 1 selected file will be skipped."]);
    expect(commands()).toEqual(["delete_remote", "delete_remote", "list_events"]);
    expect(app.mediaItems.map((item) => item.sync_status)).toEqual(["trashed", "synced", "trashed"]);
    expect(app.selectedMediaIds).toEqual(["local"]);
    expect(toast.success).toHaveBeenCalledWith("2 files moved to trash");
    expect(app.busyLabel).toBe("");
  });

  it("in the trash view selects what it trashed", async () => {
    const { app, actions } = setUp([linked("a"), linked("b")]);
    app.currentView = "trash";
    app.selectedMediaIds = ["b", "a"];
    await actions.trashSelected();
    expect(app.selectedMediaIds).toEqual(["b", "a"]);
    expect(app.focusedMediaId).toBe("b");
  });

  it.each([
    ["trashSelected", [mediaItem({ id: "local" })], "No WordPress files selected", "Only active WordPress attachments can be moved to trash."],
    ["restoreSelected", [linked("a")], "No trashed WordPress files selected", "Only trashed WordPress attachments can be restored."],
    ["deleteSelectedPermanently", [mediaItem({ id: "t", sync_status: "trashed" })], "No trashed WordPress files selected", "Only trashed WordPress attachments can be permanently deleted."],
    ["deleteSelectedLocalCopies", [linked("a")], "No remote-deleted files selected", "Only files marked deleted on WordPress can be removed locally."],
  ] as const)("%s without a candidate warns and asks nothing", async (flow, items, title, description) => {
    const { app, actions, questions, commands } = setUp([...items]);
    app.selectedMediaIds = items.map((item) => item.id);
    await actions[flow]();
    expect(toast.warning).toHaveBeenCalledWith(title, { description });
    expect(questions).toEqual([]);
    expect(commands()).toEqual([]);
  });

  it("cancelling sends nothing and shows nothing", async () => {
    const { app, actions, commands } = setUp([linked("a", { sync_status: "trashed" })], { answer: false });
    app.selectedMediaIds = ["a"];
    await actions.deleteSelectedPermanently();
    await actions.restoreSelected();
    expect(commands()).toEqual([]);
    expect(toast.success).not.toHaveBeenCalled();
    expect(toast.error).not.toHaveBeenCalled();
    expect(app.busyLabel).toBe("");
  });

  it("a question that cannot be shown counts as cancelled", async () => {
    const { app, actions, commands } = setUp([linked("a")], {
      handlers: {
        "shell:dialog.ask": () => {
          throw "no dialog";
        },
      },
    });
    app.selectedMediaIds = ["a"];
    await actions.trashSelected();
    await actions.trashItem(app.mediaItems[0]!);
    expect(commands()).toEqual([]);
  });

  it("stops at the first failure, keeps what it finished and counts it", async () => {
    const items = ["a", "b", "c", "d", "e"].map((id) => linked(id));
    let calls = 0;
    const labels: string[] = [];
    const { app, actions, commands } = setUp(items, {
      handlers: {
        delete_remote: (args) => {
          labels.push(app.busyLabel);
          calls += 1;
          if (calls === 3) throw "WordPress did not answer.";
          return { ...app.mediaById.get(args.mediaItemId as string)!, sync_status: "trashed" };
        },
      },
    });
    app.selectedMediaIds = ["a", "b", "c", "d", "e"];
    await actions.trashSelected();
    expect(commands()).toEqual(["delete_remote", "delete_remote", "delete_remote", "list_events"]);
    expect(app.mediaItems.map((item) => item.sync_status)).toEqual(["trashed", "trashed", "synced", "synced", "synced"]);
    expect(app.selectedMediaIds).toEqual(["c", "d", "e"]);
    expect(toast.error).toHaveBeenCalledWith("Move to trash failed", {
      description: "2 files moved before the error. WordPress did not answer.",
    });
    expect(labels).toEqual(["Moving 5 files to trash", "Moving 5 files to trash", "Moving 5 files to trash"]);
    expect(app.busyLabel).toBe("");
  });

  it("a failure on the first permanent delete shows the message alone and reloads nothing", async () => {
    const items = [linked("a", { sync_status: "trashed" }), linked("b", { sync_status: "trashed" })];
    const { app, actions, commands } = setUp(items, {
      handlers: {
        delete_permanently_remote: () => {
          throw "WordPress did not confirm permanent delete.";
        },
      },
    });
    app.currentView = "trash";
    app.selectedMediaIds = ["a", "b"];
    await actions.deleteSelectedPermanently();
    expect(commands()).toEqual(["delete_permanently_remote"]);
    expect(toast.error).toHaveBeenCalledWith("Permanent delete failed", {
      description: "WordPress did not confirm permanent delete.",
    });
    expect(app.mediaItems).toHaveLength(2);
    expect(app.selectedMediaIds).toEqual(["a", "b"]);
    expect(toast.error).toHaveBeenCalledTimes(1);
  });

  it.each([
    [1, "Delete 1 local copy? The WordPress attachment has already been deleted permanently.", "1 local copy deleted"],
    [2, "Delete 2 local copies? The WordPress attachments have already been deleted permanently.", "2 local copies deleted"],
  ])("deleting %s local copies words its question and toast by count", async (count, question, success) => {
    const items = ["a", "b"].slice(0, count).map((id) => mediaItem({ id, sync_status: "deleted_on_remote" }));
    const { app, actions, questions } = setUp([...items, linked("keep")]);
    app.selectedMediaIds = items.map((item) => item.id);
    await actions.deleteSelectedLocalCopies();
    expect(questions).toEqual([question]);
    expect(toast.success).toHaveBeenCalledWith(success);
    expect(app.mediaItems.map((item) => item.id)).toEqual(["keep"]);
    expect(app.selectedMediaIds).toEqual([]);
  });

  it("one item moved to trash from the selection is labelled with the plural word", async () => {
    let label = "";
    const { app, actions } = setUp([linked("a")], {
      handlers: { delete_remote: (args) => ((label = app.busyLabel), { ...app.mediaById.get(args.mediaItemId as string)!, sync_status: "trashed" }) },
    });
    app.selectedMediaIds = ["a"];
    await actions.trashSelected();
    expect(label).toBe("Moving 1 files to trash");
    expect(toast.success).toHaveBeenCalledWith("1 file moved to trash");
  });
});

describe("single-item flows", () => {
  it.each([
    ["library", [], ""],
    ["trash", ["a"], "a"],
  ])("moving to trash in the %s view", async (view, selected, focus) => {
    const { app, actions, questions } = setUp([linked("a"), linked("b")]);
    app.currentView = view as "library" | "trash";
    app.selectedMediaIds = ["a"];
    app.focusedMediaId = "a";
    await actions.trashItem(app.mediaItems[0]!);
    expect(questions).toEqual(["Move a.jpg to WordPress trash?"]);
    expect(app.selectedMediaIds).toEqual(selected);
    expect(app.focusedMediaId).toBe(focus);
    expect(toast.success).toHaveBeenCalledWith("Moved to trash");
  });

  it.each([
    ["trash", []],
    ["library", ["a"]],
  ])("restoring in the %s view", async (view, selected) => {
    const { app, actions, questions } = setUp([linked("a", { sync_status: "trashed" })]);
    app.currentView = view as "library" | "trash";
    app.selectedMediaIds = ["a"];
    app.focusedMediaId = "a";
    await actions.restoreItem(app.mediaItems[0]!);
    expect(questions).toEqual([]);
    expect(app.selectedMediaIds).toEqual(selected);
    expect(toast.success).toHaveBeenCalledWith("Restored from trash");
  });

  it("accepting a difference under a status filter follows the item to its new state", async () => {
    const { app, actions } = setUp([mediaItem({ id: "a", sync_status: "pending_upload" })]);
    app.statusFilter = "pending_upload";
    await actions.acceptDifference(app.mediaItems[0]!);
    expect(app.statusFilter).toBe("ignored");
    expect(app.selectedMediaIds).toEqual(["a"]);
    expect(toast.success).toHaveBeenCalledWith("Difference accepted");
  });

  it("resuming an item that leaves the trash view shows the library", async () => {
    const { app, actions } = setUp([linked("a", { sync_status: "ignored", ignored_status: "pending_download" })]);
    app.currentView = "trash";
    await actions.resumeDifference(app.mediaItems[0]!);
    expect(app.currentView).toBe("library");
    expect(app.selectedMediaIds).toEqual(["a"]);
  });

  it.each<[string, (actions: ReturnType<typeof createMediaActions>, item: MediaItem) => Promise<void>]>([
    ["accepting a difference", (actions, item) => actions.acceptDifference(item)],
    ["resuming a difference", (actions, item) => actions.resumeDifference(item)],
    ["uploading", (actions, item) => actions.uploadItem(item)],
    ["trashing", (actions, item) => actions.trashItem(item)],
  ])("%s answered after a site switch leaves the new site's list, selection, filter and view alone", async (_name, act) => {
    const { app, actions, bridge } = setUp([linked("a", { sync_status: "trashed", ignored_status: "pending_upload" })]);
    let release: () => void = () => undefined;
    const answered = new Promise<void>((resolve) => (release = resolve));
    for (const cmd of ["ignore_media_difference", "unignore_media_difference", "upload_media", "delete_remote"]) {
      const answer = bridge.handlers[cmd];
      bridge.handlers[cmd] = async (args) => {
        const item = answer(args);
        await answered;
        return item;
      };
    }
    app.currentView = "trash";
    const running = act(actions, app.mediaItems[0]!);
    await Promise.resolve();
    app.setSelectedSite("site-2");
    const other = mediaItem({ id: "y", site_id: "site-2", sync_status: "conflict" });
    app.mediaItems = [other];
    app.selectOnly("y");
    app.statusFilter = "conflict";
    app.currentView = "library";
    release();
    await running;
    expect(app.mediaItems).toEqual([other]);
    expect([app.selectedMediaIds, app.focusedMediaId, app.statusFilter, app.currentView]).toEqual([["y"], "y", "conflict", "library"]);
  });

  it("a failing command changes nothing and reloads nothing", async () => {
    const { app, actions, commands } = setUp([linked("a", { sync_status: "trashed" })], {
      handlers: {
        delete_permanently_remote: () => {
          throw "Only trashed WordPress attachments can be deleted permanently.";
        },
      },
    });
    app.selectedMediaIds = ["a"];
    await actions.deletePermanently(app.mediaItems[0]!);
    expect(commands()).toEqual(["delete_permanently_remote"]);
    expect(toast.error).toHaveBeenCalledWith("Action failed", {
      description: "Only trashed WordPress attachments can be deleted permanently.",
    });
    expect(app.mediaItems).toHaveLength(1);
    expect(app.selectedMediaIds).toEqual(["a"]);
  });

  it.each([
    ["restoreItem", linked("a")],
    ["deletePermanently", mediaItem({ id: "a", sync_status: "trashed" })],
    ["deleteLocalCopy", linked("a")],
    ["trashItem", linked("a", { sync_status: "trashed" })],
  ] as const)("%s does nothing when its guard fails", async (flow, item) => {
    const { actions, commands, questions } = setUp([item]);
    await actions[flow](item);
    expect(commands()).toEqual([]);
    expect(questions).toEqual([]);
  });

  it("menu entries close the menu and act on the detail item", async () => {
    const { app, actions, commands } = setUp([mediaItem({ id: "a", sync_status: "pending_upload" })]);
    app.selectedMediaIds = ["a"];
    app.focusedMediaId = "a";
    app.mediaActionsOpen = true;
    await actions.uploadDetailItem();
    expect(app.mediaActionsOpen).toBe(false);
    expect(commands()).toEqual(["upload_media", "list_events"]);
    expect(app.mediaItems[0]!.wp_attachment_id).toBe(11);
  });
});

describe("removing a site", () => {
  function withSites(selected: string, view = "library") {
    const setup = setUp([]);
    setup.app.sites = [site("s1"), site("s2"), site("s3")];
    setup.app.selectedSiteId = selected;
    setup.app.currentView = view as AppState["currentView"];
    setup.bridge.handlers.remove_site = () => null;
    return setup;
  }

  it("removing the selected site empties its list, then selects the first remaining one and loads it", async () => {
    const { app, actions, questions, loadSelectedSite } = withSites("s1");
    app.mediaItems = [mediaItem({ id: "a", site_id: "s1" })];
    app.selectOnly("a");
    const seenAtLoad: unknown[] = [];
    loadSelectedSite.mockImplementation(async () => void seenAtLoad.push([app.mediaItems, app.selectedMediaIds]));
    await actions.removeSelectedSite();
    expect(seenAtLoad).toEqual([[[], []]]);
    expect(questions).toEqual(["Remove Site s1 from this app? Local files will stay in place."]);
    expect(app.sites.map((entry) => entry.id)).toEqual(["s2", "s3"]);
    expect(app.selectedSiteId).toBe("s2");
    expect(loadSelectedSite).toHaveBeenCalledTimes(1);
    expect(toast.success).toHaveBeenCalledWith("Site removed");
  });

  it("removing a site that is not selected changes nothing else", async () => {
    const { app, actions, loadSelectedSite } = withSites("s1", "site-settings");
    await actions.removeSite(app.sites[2]!);
    expect(app.selectedSiteId).toBe("s1");
    expect(app.currentView).toBe("site-settings");
    expect(loadSelectedSite).not.toHaveBeenCalled();
  });

  it("removing the last site from its settings shows the app settings", async () => {
    const { app, actions } = withSites("s1", "site-settings");
    app.sites = [site("s1")];
    await actions.removeSelectedSite();
    expect(app.selectedSiteId).toBe("");
    expect(app.currentView).toBe("app-settings");
  });

  it("a failing removal keeps the site", async () => {
    const { app, actions, bridge } = withSites("s1");
    bridge.handlers.remove_site = () => {
      throw "database is locked";
    };
    await actions.removeSelectedSite();
    expect(app.sites).toHaveLength(3);
    expect(toast.error).toHaveBeenCalledWith("Action failed", { description: "database is locked" });
  });
});
