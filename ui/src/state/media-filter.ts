// The grid's list: which items the library or trash view shows, and the item's path inside the
// sync folder that the search reads. Pure: no state, no command.
import type { MediaItem } from "./records";

const slashes = (text: string): string => text.replaceAll("\\", "/");
const trimSlashes = (text: string): string => text.replace(/^\/+/, "").replace(/\/+$/, "");

export type PathFields = Pick<MediaItem, "filename" | "remote_path" | "local_path">;

// The item's path inside the sync folder (the trash folder left out).
export function relativeMediaPath(item: PathFields, localRoot: string | null | undefined): string {
  const remote = trimSlashes(slashes(item.remote_path ?? ""));
  if (remote) return remote;
  const local = slashes(item.local_path ?? "");
  const root = slashes(localRoot ?? "").replace(/\/+$/, "");
  if (local && root && (local === root || local.startsWith(`${root}/`))) {
    const rest = local.slice(root.length).replace(/^\/+/, "");
    return trimSlashes(rest.startsWith("Trash/") ? rest.slice("Trash/".length) : rest);
  }
  return item.filename;
}

export interface MediaFilter {
  view: string;
  statusFilter: string;
  query: string;
  localRoot: string | null | undefined;
}

// The items the library or trash grid shows, in the list's own order: the view's items, of the
// chosen state, whose name, folder path or alt text holds the search text (any case).
export function filterMedia(items: readonly MediaItem[], filter: MediaFilter): MediaItem[] {
  const inTrash = filter.view === "trash";
  const query = filter.query.trim().toLowerCase();
  return items.filter((item) => {
    if ((item.sync_status === "trashed") !== inTrash) return false;
    if (filter.statusFilter !== "all" && filter.statusFilter !== item.sync_status) return false;
    if (!query) return true;
    return (
      item.filename.toLowerCase().includes(query) ||
      relativeMediaPath(item, filter.localRoot).toLowerCase().includes(query) ||
      (item.alt_text ?? "").toLowerCase().includes(query)
    );
  });
}
