// What the user does to media items and sites: trash, restore, delete permanently, delete a
// local copy, upload, download, accept or resume a difference, open a file or its URL, remove
// a site. Every destructive action asks first and goes on only when the user confirms.
import { toast } from "vue-sonner";
import { ask, openUrl, revealItemInDir } from "@/bridge/shell";
import { canDeletePermanently, canRestore, canTrash, isDeletedOnRemote, isTrashed } from "@/state/items";
import type { AppState, ItemFlow, MediaActions } from "@/state/types";
import type { MediaItem, SiteRecord } from "@/state/records";
import { countText } from "./plural";

// "copy" or "copies"; "attachment has" or "attachments have".
const copies = (count: number): string => (count === 1 ? "copy" : "copies");
const attachmentsHave = (count: number): string => (count === 1 ? "attachment has" : "attachments have");

// The answer to a question; a dialog that cannot be shown counts as not confirmed.
async function confirmed(question: string): Promise<boolean> {
  try {
    return (await ask(question)) === true;
  } catch {
    return false;
  }
}

interface SingleFlow {
  guard: (item: MediaItem) => boolean;
  // Writes the file into, or sends it from, the sync folder.
  movesFile?: boolean;
  question?: (item: MediaItem) => string;
  command: string;
  label: (item: MediaItem) => string;
  apply: (answer: MediaItem, item: MediaItem) => void;
  success?: string;
}

interface SelectionFlow {
  candidate: (item: MediaItem) => boolean;
  none: [title: string, description: string];
  question: (n: number, k: number) => string;
  label: (n: number) => string;
  command: string;
  removes: boolean;
  finish: (done: string[]) => void;
  success: (d: number) => string;
  failureTitle: string;
  partial: (d: number, message: string) => string;
  // Whether the final selection step runs after a failure with nothing done.
  finishWithoutDone: boolean;
}

export function createMediaActions(app: AppState): MediaActions {
  const inTrashView = (): boolean => app.currentView === "trash";

  async function reloadQuietly(): Promise<void> {
    try {
      await app.reloadEvents();
    } catch {
      // The activity page is read again by the next action or pulse.
    }
  }

  function single(flow: SingleFlow): ItemFlow {
    return async (item) => {
      if (!flow.guard(item)) return;
      if (flow.movesFile && app.heldBackByFolder()) return;
      if (flow.question && !(await confirmed(flow.question(item)))) return;
      let answer: MediaItem;
      try {
        answer = await app.runCommand<MediaItem>(
          flow.command,
          { siteId: item.site_id, mediaItemId: item.id },
          flow.label(item),
        );
      } catch {
        return; // runCommand has shown "Action failed" with the message.
      }
      // An answer for a site no longer selected changes nothing on the page shown now.
      const onSite = app.selectedSiteId === item.site_id;
      if (onSite) flow.apply(answer, item);
      if (flow.success) toast.success(flow.success);
      if (onSite) await reloadQuietly();
    };
  }

  const always = (): boolean => true;
  const followAndSelect = (answer: MediaItem): void => {
    app.upsertMediaItem(answer);
    app.followItemStatus(answer);
    app.selectOnly(answer.id);
  };

  const trashItem = single({
    guard: (item) => !isTrashed(item),
    question: (item) => `Move ${item.filename} to WordPress trash?`,
    command: "delete_remote",
    label: (item) => `Moving ${item.filename} to trash`,
    apply: (answer) => {
      app.upsertMediaItem(answer);
      if (inTrashView()) app.selectOnly(answer.id);
      else app.pruneSelectionToVisible();
    },
    success: "Moved to trash",
  });

  const restoreItem = single({
    guard: canRestore,
    command: "restore_remote",
    label: (item) => `Restoring ${item.filename}`,
    apply: (answer) => {
      app.upsertMediaItem(answer);
      if (inTrashView()) app.pruneSelectionToVisible();
      else app.selectOnly(answer.id);
    },
    success: "Restored from trash",
  });

  const removeAndPrune = (_answer: MediaItem, item: MediaItem): void => {
    app.removeMediaItem(item.id);
    app.pruneSelectionToVisible();
  };

  const deletePermanently = single({
    guard: canDeletePermanently,
    question: (item) =>
      `Permanently delete ${item.filename} from WordPress and remove its local trash copy? This cannot be undone.`,
    command: "delete_permanently_remote",
    label: (item) => `Permanently deleting ${item.filename}`,
    apply: removeAndPrune,
    success: "Permanently deleted",
  });

  const deleteLocalCopy = single({
    guard: isDeletedOnRemote,
    question: (item) =>
      `Delete the local copy of ${item.filename}? The WordPress attachment has already been deleted permanently.`,
    command: "delete_local_copy",
    label: (item) => `Deleting local copy of ${item.filename}`,
    apply: removeAndPrune,
    success: "Local copy deleted",
  });

  const uploadItem = single({
    guard: always,
    movesFile: true,
    command: "upload_media",
    label: (item) => `Uploading ${item.filename}`,
    apply: (answer) => {
      app.upsertMediaItem(answer);
      app.selectOnly(answer.id);
    },
    success: "Uploaded to WordPress",
  });

  const downloadItem = single({
    guard: always,
    movesFile: true,
    command: "download_media",
    label: (item) => `Downloading ${item.filename}`,
    apply: (answer) => app.upsertMediaItem(answer),
  });

  const acceptDifference = single({
    guard: always,
    command: "ignore_media_difference",
    label: (item) => `Accepting ${item.filename}`,
    apply: followAndSelect,
    success: "Difference accepted",
  });

  const resumeDifference = single({
    guard: always,
    command: "unignore_media_difference",
    label: (item) => `Resuming ${item.filename}`,
    apply: followAndSelect,
    success: "Difference tracking resumed",
  });

  function batch(flow: SelectionFlow): () => Promise<void> {
    return async () => {
      const selected = app.selectedItems;
      const candidates = selected.filter(flow.candidate);
      if (candidates.length === 0) {
        toast.warning(flow.none[0], { description: flow.none[1] });
        return;
      }
      const n = candidates.length;
      const k = selected.length - n;
      if (!(await confirmed(flow.question(n, k)))) return;
      const siteId = candidates[0].site_id;
      const onSite = (): boolean => app.selectedSiteId === siteId;
      const label = flow.label(n);
      await app.userRun(label, async () => {
        const done: string[] = [];
        for (const item of candidates) {
          let answer: MediaItem;
          try {
            answer = await app.runCommand<MediaItem>(
              flow.command,
              { siteId: item.site_id, mediaItemId: item.id },
              label,
              { quiet: true },
            );
          } catch (error) {
            if (onSite() && (done.length > 0 || flow.finishWithoutDone)) flow.finish(done);
            if (onSite() && done.length > 0) await reloadQuietly();
            const message = app.errorText(error);
            toast.error(flow.failureTitle, {
              description: done.length > 0 ? flow.partial(done.length, message) : message,
            });
            return;
          }
          done.push(item.id);
          if (flow.removes) {
            if (onSite()) app.removeMediaItem(item.id);
          } else app.upsertMediaItem(answer);
        }
        if (onSite()) flow.finish(done);
        toast.success(flow.success(done.length));
        if (onSite()) await reloadQuietly();
      });
    };
  }

  const skipped = (k: number): string => (k > 0 ? ` ${countText(k, "selected file")} will be skipped.` : "");
  const selectDoneOrPrune = (selectDoneInTrash: boolean) => (done: string[]) => {
    if (inTrashView() === selectDoneInTrash) app.selectItems(done);
    else app.pruneSelectionToVisible();
  };

  const trashSelected = batch({
    candidate: canTrash,
    none: ["No WordPress files selected", "Only active WordPress attachments can be moved to trash."],
    question: (n, k) => `Move ${countText(n, "selected file")} to WordPress trash?${skipped(k)}`,
    label: (n) => `Moving ${n} files to trash`,
    command: "delete_remote",
    removes: false,
    finish: selectDoneOrPrune(true),
    success: (d) => `${countText(d, "file")} moved to trash`,
    failureTitle: "Move to trash failed",
    partial: (d, message) => `${countText(d, "file")} moved before the error. ${message}`,
    finishWithoutDone: false,
  });

  const restoreSelected = batch({
    candidate: canRestore,
    none: ["No trashed WordPress files selected", "Only trashed WordPress attachments can be restored."],
    question: (n) => `Restore ${countText(n, "selected file")} from WordPress trash?`,
    label: (n) => `Restoring ${n} files`,
    command: "restore_remote",
    removes: false,
    finish: selectDoneOrPrune(false),
    success: (d) => `${countText(d, "file")} restored`,
    failureTitle: "Restore failed",
    partial: (d, message) => `${countText(d, "file")} restored before the error. ${message}`,
    finishWithoutDone: false,
  });

  const deleteSelectedPermanently = batch({
    candidate: canDeletePermanently,
    none: ["No trashed WordPress files selected", "Only trashed WordPress attachments can be permanently deleted."],
    question: (n, k) =>
      `Permanently delete ${countText(n, "selected file")} from WordPress and remove local trash copies? This cannot be undone.${skipped(k)}`,
    label: (n) => `Permanently deleting ${n} files`,
    command: "delete_permanently_remote",
    removes: true,
    finish: () => app.pruneSelectionToVisible(),
    success: (d) => `${countText(d, "file")} permanently deleted`,
    failureTitle: "Permanent delete failed",
    partial: (d, message) => `${countText(d, "file")} deleted before the error. ${message}`,
    finishWithoutDone: true,
  });

  const deleteSelectedLocalCopies = batch({
    candidate: isDeletedOnRemote,
    none: ["No remote-deleted files selected", "Only files marked deleted on WordPress can be removed locally."],
    question: (n) =>
      `Delete ${n} local ${copies(n)}? The WordPress ${attachmentsHave(n)} already been deleted permanently.`,
    label: (n) => `Deleting ${n} local ${copies(n)}`,
    command: "delete_local_copy",
    removes: true,
    finish: () => app.pruneSelectionToVisible(),
    success: (d) => `${d} local ${copies(d)} deleted`,
    failureTitle: "Delete local copies failed",
    partial: (d, message) => `${d} local ${copies(d)} deleted before the error. ${message}`,
    finishWithoutDone: true,
  });

  // The "Media actions" menu closes before its entry runs.
  function fromMenu(run: () => Promise<void>): () => Promise<void> {
    return () => {
      app.mediaActionsOpen = false;
      return run();
    };
  }
  function onDetailItem(flow: ItemFlow): () => Promise<void> {
    return fromMenu(async () => {
      const item = app.detailItem;
      if (item) await flow(item);
    });
  }

  async function showInFolder(item: MediaItem): Promise<void> {
    if (!item.local_path) return;
    await revealItemInDir(item.local_path).catch(() => undefined);
  }

  async function openInBrowser(item: MediaItem): Promise<void> {
    if (!item.remote_url) return;
    await openUrl(item.remote_url).catch(() => undefined);
  }

  async function removeSite(site: SiteRecord): Promise<void> {
    if (!(await confirmed(`Remove ${site.name} from this app? Local files will stay in place.`))) return;
    try {
      await app.runCommand<null>("remove_site", { siteId: site.id }, "Removing site");
    } catch {
      return;
    }
    app.sites = app.sites.filter((other) => other.id !== site.id);
    app.forgetAutomaticFailures(site.id);
    toast.success("Site removed");
    if (app.selectedSiteId !== site.id) return;
    // The removed site's items leave the page before the next site's load starts.
    app.setSelectedSite(app.sites[0]?.id ?? "");
    if (app.sites.length === 0 && app.currentView === "site-settings") app.currentView = "app-settings";
    try {
      await app.loadSelectedSite();
    } catch {
      // The loading commands have shown their own failures.
    }
  }

  async function removeSelectedSite(): Promise<void> {
    if (app.selectedSite) await removeSite(app.selectedSite);
  }

  return {
    trashItem,
    restoreItem,
    deletePermanently,
    deleteLocalCopy,
    uploadItem,
    downloadItem,
    acceptDifference,
    resumeDifference,
    trashSelected,
    restoreSelected,
    deleteSelectedPermanently,
    deleteSelectedLocalCopies,
    trashDetailItem: onDetailItem(trashItem),
    restoreDetailItem: onDetailItem(restoreItem),
    deleteDetailItemPermanently: onDetailItem(deletePermanently),
    deleteDetailLocalCopy: onDetailItem(deleteLocalCopy),
    uploadDetailItem: onDetailItem(uploadItem),
    downloadDetailItem: onDetailItem(downloadItem),
    acceptDetailDifference: onDetailItem(acceptDifference),
    resumeDetailDifference: onDetailItem(resumeDifference),
    trashSelectedFromMenu: fromMenu(trashSelected),
    restoreSelectedFromMenu: fromMenu(restoreSelected),
    deleteSelectedPermanentlyFromMenu: fromMenu(deleteSelectedPermanently),
    deleteSelectedLocalCopiesFromMenu: fromMenu(deleteSelectedLocalCopies),
    showInFolder,
    openInBrowser,
    removeSite,
    removeSelectedSite,
  };
}
