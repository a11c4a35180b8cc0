// Tests on one media item shared by every view, and the failure text shown to the user. Pure:
// no state, no command.
import type { MediaItem } from "./records";

export const differenceStatuses: ReadonlySet<string> = new Set([
  "pending_upload",
  "pending_download",
  "pending_replace",
  "pending_delete",
  "deleted_on_remote",
]);

export function hasAttachment(item: MediaItem): boolean {
  return item.wp_attachment_id !== null && item.wp_attachment_id !== undefined && item.wp_attachment_id !== 0;
}
export const isTrashed = (item: MediaItem): boolean => item.sync_status === "trashed";
export const isDeletedOnRemote = (item: MediaItem): boolean => item.sync_status === "deleted_on_remote";
export const isIgnored = (item: MediaItem): boolean => item.sync_status === "ignored";
export const isDifference = (item: MediaItem): boolean => differenceStatuses.has(item.sync_status);
export const effectiveStatus = (item: MediaItem): string =>
  isIgnored(item) && item.ignored_status ? item.ignored_status : item.sync_status;
export const canTrash = (item: MediaItem): boolean => hasAttachment(item) && !isTrashed(item) && !isDeletedOnRemote(item);
export const canRestore = (item: MediaItem): boolean => hasAttachment(item) && isTrashed(item);
export const canDeletePermanently = (item: MediaItem): boolean => hasAttachment(item) && isTrashed(item);

// A failure value as the text shown to the user.
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

// A site that moved: the core does not follow it with the password and names the address to
// connect it at instead.
const movedSite = /\bredirected to .*; your password is not sent to another address\./s;

export function namesMovedSite(text: string): boolean {
  return movedSite.test(text);
}
