// The user's transfers of many files ("Download remote-only", "Upload local changes"), their
// quiet forms for the pulses, and adding files by picker or drop.
import { toast } from "vue-sonner";
import { openDialog } from "@/bridge/shell";
import type { AppState, BatchFlows, QuietOption } from "@/state/types";
import { hasAttachment } from "@/state/items";
import type { MediaChanges, MediaItem } from "@/state/records";
import { countText } from "./plural";
import { BatchError, makeProgressRow } from "./progress";

// Which action a row needs now (null: none), and the command that does it.
interface BatchPlan {
  action(item: MediaItem): string | null;
  run(siteId: string, item: MediaItem): Promise<MediaItem>;
}

interface BatchKind {
  command: string;
  wholeListCommand: string;
  label: string;
  failureTitle: string;
  doneWord: string;
}

const download: BatchKind = {
  command: "download_media",
  wholeListCommand: "download_pending",
  label: "Downloading remote-only media",
  failureTitle: "Download failed",
  doneWord: "downloaded",
};

const upload: BatchKind = {
  command: "upload_media",
  wholeListCommand: "upload_pending",
  label: "Uploading local changes",
  failureTitle: "Upload failed",
  doneWord: "uploaded",
};

export function createBatchFlows(app: AppState): BatchFlows {
  async function reloadMedia(siteId: string = app.selectedSiteId): Promise<void> {
    if (siteId) await listMedia(siteId);
  }

  // The pulses' form: one quiet whole-list command, no rows, no label, no toast.
  async function runQuiet(kind: BatchKind): Promise<void> {
    const siteId = app.selectedSiteId;
    if (!siteId) return;
    const since = app.mediaSince(siteId);
    const answer = await app.runCommand<MediaItem[] | MediaChanges>(kind.wholeListCommand, { siteId, since }, kind.label, {
      quiet: true,
    });
    if (await app.applyMediaAnswer(siteId, since, answer)) await app.reloadEvents();
  }

  // The user's form: one row and one command per item, stopping at the first failure. The batch
  // belongs to the site on which it started: it starts once no pulse runs, reads that site's list
  // then, and decides each step from the item's row in that list as the steps leave it. A row
  // that no longer needs its action is skipped as done; so is one whose command fails while the
  // site's list, read again, shows it needs nothing more.
  async function runUserBatch(kind: BatchKind, plan: BatchPlan): Promise<void> {
    app.viewFiltersOpen = false;
    const siteId = app.selectedSiteId;
    if (!siteId) return;
    if (app.isBusy) {
      toast.warning("Sync is already running", { description: "Wait for the current sync action to finish." });
      return;
    }
    let completed = new Set<string>();
    try {
      await app.userRun(kind.label, async () => {
        const rowsById = new Map((await listMedia(siteId)).map((item) => [item.id, item]));
        const rows = [...rowsById.values()].flatMap((item) => {
          const action = plan.action(item);
          return action ? [makeProgressRow(item, action)] : [];
        });
        completed = await app.runBatch(kind.label, rows, async (id) => {
          const row = rowsById.get(id);
          const answer = await runStep(siteId, id, rowsById, plan);
          if (!answer) return null;
          rowsById.set(answer.id, answer);
          // A replacement can change other rows too (the unscaled original of a "-scaled" image
          // leaves with it): the steps after it read the site's rows afresh.
          if (row && plan.action(row) === "replace") {
            const items = await listMedia(siteId);
            rowsById.clear();
            for (const item of items) rowsById.set(item.id, item);
          }
          return answer;
        });
        await reloadMedia(siteId);
        await app.reloadEvents();
      });
    } catch (error) {
      if (error instanceof BatchError) completed = error.completed;
      const message = errorMessage(error);
      await reloadMedia(siteId).catch(() => undefined);
      if (completed.size > 0) await app.reloadEvents().catch(() => undefined);
      toast.error(kind.failureTitle, {
        description:
          completed.size > 0
            ? `${countText(completed.size, "file")} ${kind.doneWord} before the error. ${message}`
            : message,
      });
    }
  }

  // The site's whole list, shown when the site is still the selected one.
  async function listMedia(siteId: string): Promise<MediaItem[]> {
    const items = await app.runCommand<MediaItem[]>("list_media", { siteId }, "Loading media", { quiet: true });
    app.applyMediaList(siteId, items);
    return items;
  }

  async function runStep(
    siteId: string,
    id: string,
    rowsById: Map<string, MediaItem>,
    plan: BatchPlan,
  ): Promise<MediaItem | null> {
    const row = rowsById.get(id);
    if (!row || plan.action(row) === null) return null;
    try {
      return await plan.run(siteId, row);
    } catch (failure) {
      let now: MediaItem | undefined;
      try {
        now = (await listMedia(siteId)).find((item) => item.id === id);
      } catch {
        throw failure;
      }
      if (now && plan.action(now) !== null) throw failure;
      if (now) rowsById.set(id, now);
      else rowsById.delete(id);
      return null;
    }
  }

  function errorMessage(error: unknown): string {
    return error instanceof BatchError ? app.errorText(error.failure) : app.errorText(error);
  }

  const quietStep = (command: string, args: Record<string, unknown>, label: string): Promise<MediaItem> =>
    app.runCommand<MediaItem>(command, args, label, { quiet: true });

  async function downloadRemoteOnly(options: QuietOption = {}): Promise<void> {
    if (app.heldBackByFolder(options.quiet)) return;
    if (options.quiet) return runQuiet(download);
    await runUserBatch(download, {
      action: (item) => (item.sync_status === "pending_download" ? "download" : null),
      run: (siteId, item) => quietStep(download.command, { siteId, mediaItemId: item.id }, download.label),
    });
  }

  // A pending replacement always goes out as a replacement of its attachment; only an item that
  // has no attachment yet is uploaded as a new one.
  function uploadAction(item: MediaItem): string | null {
    if (item.sync_status === "pending_replace") return "replace";
    if (item.sync_status === "pending_upload" && !hasAttachment(item)) return "upload";
    return null;
  }

  async function uploadLocalChanges(options: QuietOption = {}): Promise<void> {
    if (app.heldBackByFolder(options.quiet)) return;
    if (options.quiet) return runQuiet(upload);
    await runUserBatch(upload, {
      action: uploadAction,
      run: (siteId, item) => {
        const mediaItemId = item.id;
        if (uploadAction(item) === "upload") return quietStep(upload.command, { siteId, mediaItemId }, upload.label);
        if (!item.local_path) throw new Error(`${item.filename} has no local file path.`);
        return quietStep(
          "replace_remote",
          { siteId, mediaItemId, replacementPath: item.local_path, allowConversion: true },
          upload.label,
        );
      },
    });
  }

  async function importPaths(paths: readonly string[]): Promise<void> {
    const unique = [...new Set(paths.filter((path) => path !== ""))];
    if (unique.length === 0) return;
    const siteId = app.selectedSiteId;
    if (!siteId) {
      toast.error("Connect a WordPress site first", { description: "Add a site before adding files to the sync folder." });
      return;
    }
    if (app.isBusy) {
      toast.warning("Sync is already running", {
        description: "Wait for the current sync action to finish before adding files.",
      });
      return;
    }
    if (app.heldBackByFolder()) return;
    let added: MediaItem[];
    try {
      added = await app.runCommand<MediaItem[]>(
        "import_files",
        { siteId, paths: unique },
        `Adding ${countText(unique.length, "file")}`,
      );
    } catch {
      return; // Its toast has shown.
    }
    toast.success(`${countText(added.length, "file")} added`);
    // Another site selected meanwhile keeps its own list, selection and automatic push.
    if (app.selectedSiteId !== siteId) return;
    for (const item of added) app.upsertMediaItem(item);
    if (added.length > 0) app.selectItems(added.map((item) => item.id), added[0].id);
    await app.reloadEvents().catch(() => undefined);
    if (added.length > 0 && app.automaticPush && app.selectedSiteId === siteId) await uploadLocalChanges();
  }

  async function chooseFilesToAdd(): Promise<void> {
    app.viewFiltersOpen = false;
    if (app.heldBackByFolder()) return;
    let chosen: string[] | null = null;
    try {
      chosen = await openDialog({ title: "Add media files", directory: false, multiple: true });
    } catch (error) {
      toast.error("Action failed", { description: app.errorText(error) });
      return;
    }
    const paths = chosen === null ? [] : Array.isArray(chosen) ? chosen : [chosen];
    await importPaths(paths);
  }

  return { downloadRemoteOnly, uploadLocalChanges, importPaths, chooseFilesToAdd, reloadMedia };
}
