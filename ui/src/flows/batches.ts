// The user's transfers of many files ("Download remote-only", "Upload local changes"), their
// quiet forms for the pulses, and adding files by picker or drop.
import { toast } from "vue-sonner";
import { openDialog } from "@/lib/shell";
import type { AppState, BatchFlows, QuietOption } from "@/state/types";
import type { MediaItem } from "@/state/records";
import { countText } from "./plural";
import { BatchError, makeProgressRow } from "./progress";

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
    if (!siteId) return;
    const items = await app.runCommand<MediaItem[]>("list_media", { siteId }, "Loading media", { quiet: true });
    app.applyMediaList(siteId, items);
  }

  // The pulses' form: one quiet whole-list command, no rows, no label, no toast.
  async function runQuiet(kind: BatchKind): Promise<void> {
    const siteId = app.selectedSiteId;
    if (!siteId) return;
    const items = await app.runCommand<MediaItem[]>(kind.wholeListCommand, { siteId }, kind.label, { quiet: true });
    if (app.applyMediaList(siteId, items)) await app.reloadEvents();
  }

  // The user's form: one row and one command per item, stopping at the first failure. The
  // batch keeps addressing the site on which it started.
  async function runUserBatch(
    kind: BatchKind,
    pick: (item: MediaItem) => string | null,
    step: (siteId: string, id: string) => Promise<MediaItem>,
  ): Promise<void> {
    app.viewFiltersOpen = false;
    const siteId = app.selectedSiteId;
    if (!siteId) return;
    const rows = app.mediaItems.flatMap((item) => {
      const action = pick(item);
      return action ? [makeProgressRow(item, action)] : [];
    });
    let completed = new Set<string>();
    try {
      completed = await app.runBatch(kind.label, rows, (id) => step(siteId, id));
      await reloadMedia(siteId);
      await app.reloadEvents();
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

  function errorMessage(error: unknown): string {
    return error instanceof BatchError ? app.errorText(error.failure) : app.errorText(error);
  }

  async function downloadRemoteOnly(options: QuietOption = {}): Promise<void> {
    if (options.quiet) return runQuiet(download);
    await runUserBatch(
      download,
      (item) => (item.sync_status === "pending_download" ? "download" : null),
      (siteId, mediaItemId) =>
        app.runCommand<MediaItem>(download.command, { siteId, mediaItemId }, download.label, { quiet: true }),
    );
  }

  async function uploadLocalChanges(options: QuietOption = {}): Promise<void> {
    if (options.quiet) return runQuiet(upload);
    await runUserBatch(
      upload,
      (item) =>
        item.sync_status === "pending_replace" ? "replace" : item.sync_status === "pending_upload" ? "upload" : null,
      async (siteId, mediaItemId) => {
        const item = app.mediaById.get(mediaItemId);
        if (item?.sync_status === "pending_replace") {
          if (!item.local_path) throw new Error(`${item.filename} has no local file path.`);
          return app.runCommand<MediaItem>(
            "replace_remote",
            { siteId, mediaItemId, replacementPath: item.local_path, allowConversion: true },
            upload.label,
            { quiet: true },
          );
        }
        return app.runCommand<MediaItem>(upload.command, { siteId, mediaItemId }, upload.label, { quiet: true });
      },
    );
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
    for (const item of added) app.upsertMediaItem(item);
    if (added.length > 0) app.selectItems(added.map((item) => item.id), added[0].id);
    toast.success(`${countText(added.length, "file")} added`);
    await app.reloadEvents().catch(() => undefined);
    if (added.length > 0 && app.automaticPush) await uploadLocalChanges();
  }

  async function chooseFilesToAdd(): Promise<void> {
    app.viewFiltersOpen = false;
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
