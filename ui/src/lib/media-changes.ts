// The media list kept by changes: the core counts every change of a site's rows (its change
// counter), and a command given the counter the page holds (`since`) answers only what changed
// since then instead of the whole list.
//
// The page's side, in full:
// - send `since` (the held counter; 0 when none) with list_media, scan_local_folder,
//   refresh_remote_media, download_pending and upload_pending;
// - the answer is a `MediaChanges`; apply it with `applyMediaChanges`, and while it has a `next`,
//   read the next part with list_media `{ siteId, since, after: next, limit }` and apply that too;
// - once every part is in, hold the first part's `change_counter`. With `full`, the rows are the
//   whole list: a row held before that none of the parts named is gone (`keepOnly`).
// Called without `since` the commands still answer the whole list (an array).
import { sameRecord } from "./reconcile";
import type { MediaChanges, MediaItem } from "@/state/records";

export type { MediaChanges };

export function isMediaChanges(answer: MediaItem[] | MediaChanges): answer is MediaChanges {
  return !Array.isArray(answer);
}

const rankedStatuses = ["conflict", "error", "pending_upload", "pending_replace", "pending_download"];

function statusRank(status: string): number {
  const rank = rankedStatuses.indexOf(status);
  return rank < 0 ? rankedStatuses.length : rank;
}

// A UTF-16 code unit as a key that orders like the code point, so that texts compare as their
// UTF-8 bytes do in the store: surrogates (characters above U+FFFF) after U+E000..U+FFFF.
function unitKey(unit: number, foldCase: boolean): number {
  if (foldCase && unit >= 65 && unit <= 90) return unit + 32;
  if (unit >= 0xd800 && unit <= 0xdfff) return unit + 0x2000;
  if (unit >= 0xe000) return unit - 0x800;
  return unit;
}

function compareText(a: string, b: string, foldCase: boolean): number {
  const length = Math.min(a.length, b.length);
  for (let index = 0; index < length; index += 1) {
    const left = a.charCodeAt(index);
    const right = b.charCodeAt(index);
    if (left === right) continue;
    const difference = unitKey(left, foldCase) - unitKey(right, foldCase);
    if (difference !== 0) return difference;
  }
  return a.length - b.length;
}

// The store's list order: conflicts, errors, uploads, replacements, downloads, then the rest;
// within each, by file name ignoring ASCII case; names equal but for case by id.
export function compareInListOrder(a: MediaItem, b: MediaItem): number {
  return (
    statusRank(a.sync_status) - statusRank(b.sync_status) ||
    compareText(a.filename, b.filename, true) ||
    compareText(a.id, b.id, false)
  );
}

function inListOrder(items: MediaItem[]): boolean {
  for (let index = 1; index < items.length; index += 1)
    if (compareInListOrder(items[index - 1]!, items[index]!) > 0) return false;
  return true;
}

// The list with the changed rows in and the removed ones out, in the store's order. Rows that
// did not change keep their objects, and a list that nothing changed is the previous list itself.
export function applyMediaChanges(
  previous: MediaItem[],
  changes: Pick<MediaChanges, "changed" | "removed">,
): MediaItem[] {
  if (changes.changed.length === 0 && changes.removed.length === 0) return previous;
  const incoming = new Map<string, MediaItem>();
  for (const item of changes.changed) incoming.set(item.id, item);
  const gone = new Set(changes.removed);
  let altered = false;
  const next: MediaItem[] = [];
  for (const item of previous) {
    const update = incoming.get(item.id);
    if (update === undefined) {
      if (gone.has(item.id)) altered = true;
      else next.push(item);
      continue;
    }
    incoming.delete(item.id);
    if (sameRecord(item, update)) {
      next.push(item);
    } else {
      next.push(update);
      altered = true;
    }
  }
  for (const item of incoming.values()) {
    next.push(item);
    altered = true;
  }
  if (!altered && inListOrder(previous)) return previous;
  if (!inListOrder(next)) next.sort(compareInListOrder);
  return next;
}

// The list without the rows whose ids are not in `ids`; the list itself when none goes.
export function keepOnly(items: MediaItem[], ids: Set<string>): MediaItem[] {
  const kept = items.filter((item) => ids.has(item.id));
  return kept.length === items.length ? items : kept;
}
