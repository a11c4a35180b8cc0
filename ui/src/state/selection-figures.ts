// The selection's figures (counts, total size, statuses) from totals kept per list: the grid's
// list is tallied once when it is built, so a selection of the whole list takes its figures from
// that tally, less the ids taken out and plus the ids added, without reading every item again.
import type { MediaItem } from "@/state/records";
import { canDeletePermanently, canRestore, canTrash, hasAttachment, isDeletedOnRemote, isTrashed } from "@/state/items";
import { ListedIds, SpanOfList, type IdSelection, type IndexedList } from "./id-selection";

export interface SelectionFigures {
  linked: number;
  trashable: number;
  restorable: number;
  permanentDelete: number;
  deletedOnRemote: number;
  trashed: number;
  size: number;
  // Statuses in the order they first occur in the selection, with their counts.
  statuses: { status: string; count: number }[];
}

// Running totals over items; each status also keeps where it first occurs.
class Tally {
  linked = 0;
  trashable = 0;
  restorable = 0;
  permanentDelete = 0;
  deletedOnRemote = 0;
  trashed = 0;
  size = 0;
  statuses = new Map<string, { count: number; first: number }>();

  add(item: MediaItem, at: number, sign = 1): void {
    if (hasAttachment(item)) this.linked += sign;
    if (canTrash(item)) this.trashable += sign;
    if (canRestore(item)) this.restorable += sign;
    if (canDeletePermanently(item)) this.permanentDelete += sign;
    if (isDeletedOnRemote(item)) this.deletedOnRemote += sign;
    if (isTrashed(item)) this.trashed += sign;
    this.size += sign * (item.filesize ?? 0);
    const status = this.statuses.get(item.sync_status);
    if (!status) this.statuses.set(item.sync_status, { count: sign, first: at });
    else {
      // A status whose items were all taken out occurs first where it comes again.
      if (status.count <= 0) status.first = at;
      status.count += sign;
    }
  }

  copy(): Tally {
    const copy = Object.assign(new Tally(), this);
    copy.statuses = new Map([...this.statuses].map(([status, entry]) => [status, { ...entry }]));
    return copy;
  }

  figures(): SelectionFigures {
    const statuses = [...this.statuses]
      .filter(([, entry]) => entry.count > 0)
      .sort(([, a], [, b]) => a.first - b.first)
      .map(([status, entry]) => ({ status, count: entry.count }));
    const { linked, trashable, restorable, permanentDelete, deletedOnRemote, trashed, size } = this;
    return { linked, trashable, restorable, permanentDelete, deletedOnRemote, trashed, size, statuses };
  }
}

// The grid's list with its positions and the tally of all its items; `source` is the media list
// it was taken from, whose objects it holds.
export interface MediaListIndex extends IndexedList<MediaItem> {
  readonly source: readonly MediaItem[];
  readonly tally: Tally;
}

export function indexMediaList(items: readonly MediaItem[], source: readonly MediaItem[]): MediaListIndex {
  const position = new Map<string, number>();
  const tally = new Tally();
  for (let index = 0; index < items.length; index += 1) {
    const item = items[index]!;
    position.set(item.id, index);
    tally.add(item, index);
  }
  return { items, position, source, tally };
}

function isMediaListIndex(list: IndexedList<{ id: string }>): list is MediaListIndex {
  return "tally" in list;
}

// The media list as it is now: each id's current item, and the list they come from.
export interface CurrentMedia {
  items: readonly MediaItem[];
  byId: ReadonlyMap<string, MediaItem>;
}

// A list's tally over the current items, where the list holds objects of an older media list:
// computed once per list and media list.
const currentTallies = new WeakMap<MediaListIndex, { source: readonly MediaItem[]; tally: Tally }>();

function tallyOfWholeList(list: MediaListIndex, media: CurrentMedia): Tally {
  if (list.source === media.items) return list.tally;
  const cached = currentTallies.get(list);
  if (cached?.source === media.items) return cached.tally;
  const tally = new Tally();
  list.items.forEach((stale, at) => {
    const item = media.byId.get(stale.id);
    if (item) tally.add(item, at);
  });
  currentTallies.set(list, { source: media.items, tally });
  return tally;
}

function spanFigures(span: SpanOfList, media: CurrentMedia): SelectionFigures {
  const { list, from, to, removed } = span;
  const whole = from === 0 && to === list.items.length - 1 && isMediaListIndex(list);
  let tally: Tally;
  if (whole) {
    tally = tallyOfWholeList(list as MediaListIndex, media).copy();
    for (const id of removed) {
      const item = media.byId.get(id);
      if (item) tally.add(item, 0, -1);
    }
    // A status whose first item was taken out now first occurs further on.
    for (const [status, entry] of tally.statuses) {
      if (entry.count <= 0 || !removed.has(list.items[entry.first]!.id)) continue;
      for (let at = entry.first + 1; at <= to; at += 1) {
        const id = list.items[at]!.id;
        if (!removed.has(id) && media.byId.get(id)?.sync_status === status) {
          entry.first = at;
          break;
        }
      }
    }
  } else {
    tally = new Tally();
    for (let at = from; at <= to; at += 1) {
      const id = list.items[at]!.id;
      const item = removed.has(id) ? undefined : media.byId.get(id);
      if (item) tally.add(item, at);
    }
  }
  span.added.forEach((id, k) => {
    const item = media.byId.get(id);
    if (item) tally.add(item, to + 1 + k);
  });
  return tally.figures();
}

// The figures of the selected items that are in the media list.
export function selectionFigures(selection: IdSelection, media: CurrentMedia): SelectionFigures {
  if (selection instanceof SpanOfList) return spanFigures(selection, media);
  const tally = new Tally();
  const ids = selection instanceof ListedIds ? selection.list : selection.ids();
  ids.forEach((id, at) => {
    const item = media.byId.get(id);
    if (item) tally.add(item, at);
  });
  return tally.figures();
}

// The first `count` selected items that are in the media list, in selection order.
export function firstSelectedItems(selection: IdSelection, media: CurrentMedia, count: number): MediaItem[] {
  const out: MediaItem[] = [];
  if (count <= 0) return out;
  for (const id of selection) {
    const item = media.byId.get(id);
    if (item) out.push(item);
    if (out.length === count) break;
  }
  return out;
}
