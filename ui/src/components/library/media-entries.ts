// Which action entries each place offers for an item or the selection, in their order, and when
// each is disabled: the card context menu, the details panel's "Media actions" menu, the
// buttons of its "Details" tab, and the selection entries shared by all three.
import type { Component } from "vue";
import {
  CircleCheck,
  CloudUpload,
  Download,
  ExternalLink,
  FolderOpen,
  RefreshCw,
  Replace,
  Trash2,
  Undo2,
  Upload,
} from "@lucide/vue";
import {
  canDeletePermanently,
  canRestore,
  hasAttachment,
  isDeletedOnRemote,
  isDifference,
  isIgnored,
  isTrashed,
} from "@/state/items";
import type { MediaItem } from "@/state/records";
import type { AppState, MediaActions } from "@/state/types";

export interface ActionEntry {
  kind: "entry";
  label: string;
  icon: Component;
  // "outline" is drawn as an outline button where the place has buttons.
  tone: "default" | "destructive" | "outline";
  disabled: boolean;
  run: () => unknown;
}

export interface Separator {
  kind: "separator";
}

export type MenuRow = ActionEntry | Separator;

// What the entries read of the interface: the busy flag, the selection counts, the replacement
// flows of the state; and the media actions.
export type EntryState = Pick<
  AppState,
  | "isBusy"
  | "selectedRestorableCount"
  | "selectedPermanentDeleteCount"
  | "selectedTrashableCount"
  | "selectedDeletedOnRemoteCount"
  | "chooseReplacement"
  | "replaceDetailItem"
>;

// A flow reports its own failures; what it passes on needs no more handling here.
function entry(label: string, icon: Component, tone: ActionEntry["tone"], disabled: boolean, run: () => unknown): ActionEntry {
  return { kind: "entry", label, icon, tone, disabled, run: () => Promise.resolve(run()).catch(() => undefined) };
}

const separator: Separator = { kind: "separator" };

// Neither in the trash nor deleted in WordPress: an item with a live attachment or none yet.
const isActive = (item: MediaItem): boolean => !isTrashed(item) && !isDeletedOnRemote(item);

export function cardMenuRows(item: MediaItem, app: EntryState, actions: MediaActions): MenuRow[] {
  const busy = app.isBusy;
  const rows: MenuRow[] = [
    entry("Show in Folder", FolderOpen, "default", !item.local_path, () => actions.showInFolder(item)),
    entry("Open URL", ExternalLink, "default", !item.remote_url, () => actions.openInBrowser(item)),
  ];
  const items: MenuRow[] = [];
  if (isDifference(item)) items.push(entry("Accept Difference", CircleCheck, "default", busy, () => actions.acceptDifference(item)));
  if (isIgnored(item)) items.push(entry("Resume Tracking", RefreshCw, "default", busy, () => actions.resumeDifference(item)));
  if (items.length > 0) items.push(separator);
  if (isDeletedOnRemote(item)) {
    items.push(entry("Delete Local Copy", Trash2, "destructive", busy, () => actions.deleteLocalCopy(item)));
    items.push(entry("Upload Again", Upload, "default", busy, () => actions.uploadItem(item)));
  }
  if (canRestore(item)) items.push(entry("Restore", Undo2, "default", busy, () => actions.restoreItem(item)));
  if (canDeletePermanently(item)) {
    items.push(entry("Delete Permanently", Trash2, "destructive", busy, () => actions.deletePermanently(item)));
  }
  if (isActive(item)) {
    const linked = hasAttachment(item);
    if (linked) items.push(entry("Replace File", Replace, "default", busy, () => app.chooseReplacement(item)));
    else items.push(entry("Upload", CloudUpload, "default", busy || !item.local_path, () => actions.uploadItem(item)));
    items.push(entry("Download", Download, "default", busy || !item.remote_url, () => actions.downloadItem(item)));
    items.push(entry("Move to Trash", Trash2, "destructive", busy || !linked, () => actions.trashItem(item)));
  }
  if (items.length > 0) rows.push(separator, ...items);
  return rows;
}

export function detailMenuEntries(item: MediaItem, app: EntryState, actions: MediaActions): ActionEntry[] {
  const busy = app.isBusy;
  const entries: ActionEntry[] = [];
  if (isDeletedOnRemote(item)) {
    entries.push(entry("Delete Local Copy", Trash2, "destructive", busy, actions.deleteDetailLocalCopy));
    entries.push(entry("Upload Again", Upload, "default", busy, actions.uploadDetailItem));
  }
  if (canRestore(item)) entries.push(entry("Restore", Undo2, "default", busy, actions.restoreDetailItem));
  if (canDeletePermanently(item)) {
    entries.push(entry("Delete Permanently", Trash2, "destructive", busy, actions.deleteDetailItemPermanently));
  }
  if (isDifference(item)) entries.push(entry("Accept Difference", CircleCheck, "default", busy, actions.acceptDetailDifference));
  if (isIgnored(item)) entries.push(entry("Resume Tracking", RefreshCw, "default", busy, actions.resumeDetailDifference));
  if (isActive(item)) {
    const linked = hasAttachment(item);
    entries.push(entry("Replace File", Replace, "default", busy || !linked, () => app.replaceDetailItem()));
    entries.push(entry("Download", Download, "default", busy || !item.remote_url, actions.downloadDetailItem));
    entries.push(entry("Move to Trash", Trash2, "destructive", busy || !linked, actions.trashDetailItem));
  }
  return entries;
}

// The buttons of the "Details" tab. Its "Download" stays enabled without a URL: pressing it
// shows why the item cannot be downloaded.
export function detailTabButtons(item: MediaItem, app: EntryState, actions: MediaActions): ActionEntry[] {
  const busy = app.isBusy;
  const buttons: ActionEntry[] = [];
  if (isDifference(item)) buttons.push(entry("Accept Difference", CircleCheck, "outline", busy, () => actions.acceptDifference(item)));
  if (isIgnored(item)) buttons.push(entry("Resume Tracking", RefreshCw, "outline", busy, () => actions.resumeDifference(item)));
  if (isDeletedOnRemote(item)) {
    buttons.push(entry("Delete Local Copy...", Trash2, "destructive", busy, () => actions.deleteLocalCopy(item)));
    buttons.push(entry("Upload Again", Upload, "outline", busy, () => actions.uploadItem(item)));
  }
  const linked = hasAttachment(item);
  if (isTrashed(item)) {
    buttons.push(entry("Restore", Undo2, "outline", busy || !linked, () => actions.restoreItem(item)));
    buttons.push(entry("Delete Permanently...", Trash2, "destructive", busy || !linked, () => actions.deletePermanently(item)));
  }
  if (isActive(item)) {
    buttons.push(entry("Replace File...", Replace, "outline", busy || !linked, () => app.chooseReplacement(item)));
    buttons.push(entry("Download", Download, "outline", busy, () => actions.downloadItem(item)));
    buttons.push(entry("Move to Trash...", Trash2, "destructive", busy || !linked, () => actions.trashItem(item)));
  }
  return buttons;
}

export type SelectionPlace = "context-menu" | "actions-menu" | "section";

// The four selection entries whose counts are above 0. The section's destructive buttons end
// in "..."; the "Media actions" menu closes before its entry runs.
export function selectionEntries(place: SelectionPlace, app: EntryState, actions: MediaActions): ActionEntry[] {
  const busy = app.isBusy;
  const menu = place === "actions-menu";
  const dots = place === "section" ? "..." : "";
  const entries: ActionEntry[] = [];
  if (app.selectedRestorableCount > 0) {
    const run = menu ? actions.restoreSelectedFromMenu : actions.restoreSelected;
    entries.push(entry("Restore Selected", Undo2, place === "section" ? "outline" : "default", busy, run));
  }
  if (app.selectedPermanentDeleteCount > 0) {
    const run = menu ? actions.deleteSelectedPermanentlyFromMenu : actions.deleteSelectedPermanently;
    entries.push(entry(`Delete Permanently${dots}`, Trash2, "destructive", busy, run));
  }
  if (app.selectedTrashableCount > 0) {
    const run = menu ? actions.trashSelectedFromMenu : actions.trashSelected;
    entries.push(entry(`Move Selected to Trash${dots}`, Trash2, "destructive", busy, run));
  }
  if (app.selectedDeletedOnRemoteCount > 0) {
    const run = menu ? actions.deleteSelectedLocalCopiesFromMenu : actions.deleteSelectedLocalCopies;
    entries.push(entry(`Delete Local Copies${dots}`, Trash2, "destructive", busy, run));
  }
  return entries;
}
