// A site's sync folder that cannot be used: the core refuses a folder that is missing, is not a
// folder, holds none of the site's files, or shares files with another site's, and changes
// nothing. The page keeps that failure while it lasts, shows it once (the pulses would otherwise
// hide it, or repeat it every few seconds), and starts nothing that would act on the folder's
// files meanwhile: no local deletion check, no download, import or upload, automatic or asked for
// (the user is told why).
import { toast } from "vue-sonner";
import type { AppState, SyncFolderFlows } from "@/state/types";

const folderFailure = /^The sync folder .+ (is missing|is not a folder|holds none of .+'s files|overlaps the sync folder of .+)\. /s;

export function isSyncFolderFailure(text: string): boolean {
  return folderFailure.test(text);
}

// One toast for the problem, kept until the folder is readable again or the user closes it.
const toastId = "sync-folder-problem";

export function createSyncFolderFlows(app: AppState): SyncFolderFlows {
  // `shown`: the failure's text already reached the user (a scan the user started shows its
  // own "Action failed" toast).
  function noteSyncFolderFailure(siteId: string, text: string, shown: boolean): void {
    if (!isSyncFolderFailure(text) || siteId === "" || app.selectedSiteId !== siteId) return;
    if (app.syncFolderProblem === text) return;
    app.syncFolderProblem = text;
    app.localDeletionDialogOpen = false;
    if (!shown) toast.error("Sync folder unavailable", { id: toastId, description: text, duration: Infinity });
  }

  // Whether the folder's problem holds back what the user (or, `quiet`, a pulse) asked for; the
  // user is shown why.
  function heldBackByFolder(quiet = false): boolean {
    if (!app.syncFolderProblem) return false;
    if (!quiet) {
      toast.error("Sync folder unavailable", { id: toastId, description: app.syncFolderProblem, duration: Infinity });
    }
    return true;
  }

  function noteSyncFolderReadable(siteId: string): void {
    if (app.selectedSiteId === siteId) forgetSyncFolderProblem();
  }

  function forgetSyncFolderProblem(): void {
    if (!app.syncFolderProblem) return;
    app.syncFolderProblem = "";
    toast.dismiss(toastId);
  }

  return { noteSyncFolderFailure, noteSyncFolderReadable, forgetSyncFolderProblem, heldBackByFolder };
}
