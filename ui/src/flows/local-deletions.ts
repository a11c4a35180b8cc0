// Linked files removed from the sync folder: downloaded again, moved to the WordPress trash, or
// put before the user in the "Local files removed" dialog, as the site's setting says.
import { computed, watch } from "vue";
import { toast } from "vue-sonner";
import type { AppState, Computeds, LocalDeletionDerived, LocalDeletionFlows } from "@/state/types";
import { canTrash, hasAttachment } from "@/state/items";
import type { MediaItem } from "@/state/records";
import { countText } from "./plural";

export function createLocalDeletionDerived(app: AppState): Computeds<LocalDeletionDerived> {
  const localDeletions = computed(() =>
    app.mediaItems.filter((item) => item.sync_status === "pending_delete" && hasAttachment(item)),
  );
  return {
    localDeletions,
    undismissedLocalDeletions: computed(() =>
      localDeletions.value.filter((item) => !app.dismissedLocalDeletionIds.has(item.id)),
    ),
  };
}

interface DeletionRun {
  items: () => MediaItem[];
  command: string;
  label: (count: number) => string;
  doneText: (count: number) => string;
  failureTitle: string;
  failureDone: (count: number) => string;
  select: (ids: string[]) => void;
}

export function createLocalDeletionFlows(app: AppState): LocalDeletionFlows {
  function checkLocalDeletions(): void {
    const current = new Set(app.localDeletions.map((item) => item.id));
    const dismissed = app.dismissedLocalDeletionIds;
    if ([...dismissed].some((id) => !current.has(id))) {
      app.dismissedLocalDeletionIds = new Set([...dismissed].filter((id) => current.has(id)));
    }
    if (app.undismissedLocalDeletions.length === 0 || app.localDeletionDialogOpen || app.isBusy) return;
    // The behaviour is the selected site's own: nothing happens before its settings have loaded,
    // nor while its sync folder cannot be read (the files are not gone, only out of reach).
    if (!app.settingsReady || app.syncFolderProblem) return;
    const behaviour = app.settingsForm.local_delete_behavior;
    if (behaviour === "download_again") void downloadLocalDeletionsAgain();
    else if (behaviour === "trash_remote") void trashLocalDeletions();
    else app.localDeletionDialogOpen = true;
  }

  // The items are taken once the run may start (after a pulse under way), and only while the
  // site it was started for is still selected and its folder can be read.
  async function run(kind: DeletionRun): Promise<void> {
    app.localDeletionDialogOpen = false;
    const siteId = app.selectedSiteId;
    const onSite = (): boolean => siteId !== "" && app.selectedSiteId === siteId;
    const candidates = (): MediaItem[] => (onSite() && !app.syncFolderProblem ? kind.items() : []);
    if (candidates().length === 0) return;
    const label = kind.label(candidates().length);
    await app.userRun(label, async () => {
      const items = candidates();
      const done: string[] = [];
      try {
        for (const item of items) {
          const answer = await app.runCommand<MediaItem>(
            kind.command,
            { siteId: item.site_id, mediaItemId: item.id },
            label,
            { quiet: true },
          );
          app.upsertMediaItem(answer);
          done.push(item.id);
        }
        if (onSite()) kind.select(done);
        if (done.length > 0) toast.success(kind.doneText(done.length));
        if (onSite()) await app.reloadEvents().catch(() => undefined);
      } catch (error) {
        const message = app.errorText(error);
        if (done.length > 0 && onSite()) {
          kind.select(done);
          await app.reloadEvents().catch(() => undefined);
        }
        toast.error(kind.failureTitle, {
          description: done.length > 0 ? `${kind.failureDone(done.length)} ${message}` : message,
        });
      }
    });
  }

  function downloadLocalDeletionsAgain(): Promise<void> {
    return run({
      items: () => app.undismissedLocalDeletions,
      command: "download_media",
      label: (n) => `Downloading ${countText(n, "missing local file")}`,
      doneText: (d) => `${countText(d, "file")} downloaded again`,
      failureTitle: "Download failed",
      failureDone: (d) => `${countText(d, "file")} downloaded before the error.`,
      select: (ids) => app.selectItems(ids),
    });
  }

  function trashLocalDeletions(): Promise<void> {
    return run({
      items: () => app.undismissedLocalDeletions.filter(canTrash),
      command: "delete_remote",
      label: (n) => `Moving ${countText(n, "deleted local file")} to trash`,
      doneText: (d) => `${countText(d, "file")} moved to trash`,
      failureTitle: "Move to trash failed",
      failureDone: (d) => `${countText(d, "file")} moved before the error.`,
      select: (ids) => (app.currentView === "trash" ? app.selectItems(ids) : app.pruneSelectionToVisible()),
    });
  }

  function dismissLocalDeletions(): void {
    const dismissed = new Set(app.dismissedLocalDeletionIds);
    for (const item of app.undismissedLocalDeletions) dismissed.add(item.id);
    app.dismissedLocalDeletionIds = dismissed;
    app.localDeletionDialogOpen = false;
  }

  function setLocalDeletionDialogOpen(open: boolean): void {
    if (open) app.localDeletionDialogOpen = true;
    else dismissLocalDeletions();
  }

  // Every change of the media list runs the check once, however many changes came together.
  watch(() => app.mediaItems, checkLocalDeletions);

  return { checkLocalDeletions, downloadLocalDeletionsAgain, trashLocalDeletions, dismissLocalDeletions, setLocalDeletionDialogOpen };
}
