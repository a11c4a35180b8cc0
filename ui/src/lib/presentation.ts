// How a media item is shown: whether it is an image, which picture stands for it, its path
// text, the words, colours and icons of its sync state, and the shared text formatters.
// Everything here is pure: no command, no state, no message.

import type { Component, Ref } from "vue";
import {
  CircleAlert,
  CircleCheck,
  Cloud,
  FileXCorner,
  Monitor,
  RefreshCw,
  Replace,
  Trash2,
  TriangleAlert,
} from "@lucide/vue";
import { convertFileSrc } from "@/bridge/shell";
import { differenceStatuses, effectiveStatus } from "@/state/items";
import { relativeMediaPath, type PathFields } from "@/state/media-filter";
import type { MediaItem, SiteRecord } from "@/state/records";

export const imageExtensions: ReadonlySet<string> = new Set(["avif", "gif", "jpeg", "jpg", "png", "svg", "webp"]);

// The query key that makes a new content version a new address.
export const cacheBustKey = "amrl_v";

// ---- status table --------------------------------------------------------------------------

export interface StatusPresentation {
  label: string;
  badgeClass: string;
  icon: Component;
  colorClass: string;
}

const statusTable: Readonly<Record<string, StatusPresentation>> = {
  synced: {
    label: "Synced",
    badgeClass: "border-emerald-200 bg-emerald-50 text-emerald-700",
    icon: CircleCheck,
    colorClass: "text-emerald-500",
  },
  pending_upload: {
    label: "Local only",
    badgeClass: "border-lime-200 bg-lime-50 text-lime-700",
    icon: Monitor,
    colorClass: "text-lime-600",
  },
  pending_download: {
    label: "Remote only",
    badgeClass: "border-cyan-200 bg-cyan-50 text-cyan-700",
    icon: Cloud,
    colorClass: "text-cyan-600",
  },
  pending_replace: {
    label: "Changed locally",
    badgeClass: "border-blue-200 bg-blue-50 text-blue-700",
    icon: Replace,
    colorClass: "text-blue-600",
  },
  pending_delete: {
    label: "Removed locally",
    badgeClass: "border-amber-200 bg-amber-50 text-amber-700",
    icon: FileXCorner,
    colorClass: "text-orange-500",
  },
  deleted_on_remote: {
    label: "Deleted in WordPress",
    badgeClass: "border-orange-200 bg-orange-50 text-orange-700",
    icon: CircleAlert,
    colorClass: "text-orange-500",
  },
  conflict: {
    label: "Conflict",
    badgeClass: "border-amber-200 bg-amber-50 text-amber-700",
    icon: TriangleAlert,
    colorClass: "text-orange-500",
  },
  error: {
    label: "Error",
    badgeClass: "border-red-200 bg-red-50 text-red-700",
    icon: CircleAlert,
    colorClass: "text-red-500",
  },
  trashed: {
    label: "Trashed",
    badgeClass: "border-zinc-200 bg-zinc-50 text-zinc-700",
    icon: Trash2,
    colorClass: "text-zinc-500",
  },
  ignored: {
    label: "Accepted",
    badgeClass: "border-emerald-200 bg-emerald-50 text-emerald-700",
    icon: CircleCheck,
    colorClass: "text-emerald-600",
  },
};

function statusOf(status: string): StatusPresentation {
  if (Object.hasOwn(statusTable, status)) return statusTable[status]!;
  return {
    label: status.replaceAll("_", " "),
    badgeClass: "border-border bg-muted text-muted-foreground",
    icon: RefreshCw,
    colorClass: "text-muted-foreground",
  };
}

export const statusLabel = (status: string): string => statusOf(status).label;
export const statusBadgeClass = (status: string): string => statusOf(status).badgeClass;
export const statusColorClass = (status: string): string => statusOf(status).colorClass;
export const statusIcon = (status: string): Component => statusOf(status).icon;

// The statuses a filter can choose, in the order the status select lists them.
export const filterableStatuses: readonly string[] = [
  "synced",
  "pending_download",
  "pending_upload",
  "pending_replace",
  "pending_delete",
  "deleted_on_remote",
  "ignored",
  "trashed",
  "conflict",
  "error",
];

export const statusIconOf = (item: MediaItem): Component => statusIcon(effectiveStatus(item));

// The icon colour of the item's shown state; a difference breathes.
export function statusIconClassOf(item: MediaItem): string {
  const colour = statusColorClass(effectiveStatus(item));
  return differenceStatuses.has(item.sync_status) ? `${colour} animate-status-breathe` : colour;
}

// ---- image test and picture sources ---------------------------------------------------------

type PictureFields = Pick<
  MediaItem,
  | "filename"
  | "mime_type"
  | "local_path"
  | "local_modified_at"
  | "local_hash"
  | "remote_url"
  | "remote_hash"
  | "thumbnail_url"
  | "sync_status"
  | "ignored_status"
  | "updated_at"
>;

// A name without a "." has no extension, so it never counts as an image by its name alone.
export function isImage(item: Pick<MediaItem, "filename" | "mime_type">): boolean {
  if (item.mime_type && item.mime_type.startsWith("image/")) return true;
  const dot = item.filename.lastIndexOf(".");
  if (dot < 0) return false;
  return imageExtensions.has(item.filename.slice(dot + 1).toLowerCase());
}

export function cacheBustedSrc(url: string, version: string | null | undefined): string {
  if (!version) return url;
  return `${url}${url.includes("?") ? "&" : "?"}${cacheBustKey}=${encodeURIComponent(version)}`;
}

function remoteImageSrc(item: PictureFields): string {
  if (!item.remote_url) return "";
  return cacheBustedSrc(item.remote_url, item.remote_hash ?? item.updated_at);
}

function localFileAddress(path: string): string {
  try {
    return convertFileSrc(path);
  } catch {
    return "";
  }
}

// The full-size picture of an item, or "" when it has none.
export function mediaImageSrc(item: PictureFields): string {
  if (!isImage(item)) return "";
  const usesRemoteImage = !!item.remote_url && (item.sync_status === "pending_download" || !item.local_modified_at);
  if (usesRemoteImage) return remoteImageSrc(item);
  if (item.local_path && item.local_modified_at) {
    const address = localFileAddress(item.local_path);
    if (address) return cacheBustedSrc(address, item.local_hash ?? item.updated_at);
  }
  return remoteImageSrc(item);
}

// True while the WordPress file is the item's current content.
function wordPressIsCurrent(item: PictureFields): boolean {
  switch (item.sync_status) {
    case "synced":
    case "pending_download":
    case "trashed":
      return true;
    case "ignored":
      return item.ignored_status === "pending_download";
    default:
      return false;
  }
}

// The picture that the grid and the panels show, or "" when the item has none.
export function mediaThumbnailSrc(item: PictureFields): string {
  if (!isImage(item)) return "";
  if (item.thumbnail_url && wordPressIsCurrent(item)) {
    return cacheBustedSrc(item.thumbnail_url, item.remote_hash ?? item.updated_at);
  }
  return mediaImageSrc(item);
}

// ---- paths ----------------------------------------------------------------------------------

// The item's path inside the sync folder and the grid's list filter live with the state, which
// filters the grid's list; shown from here as well.
export { filterMedia, relativeMediaPath, type MediaFilter } from "@/state/media-filter";

// The last four components of a local path.
export function shortLocalPath(path: string): string {
  return path.split(/[/\\]/).slice(-4).join("/");
}

export function displayPath(item: PathFields, localRoot: string | null | undefined): string {
  const relative = relativeMediaPath(item, localRoot);
  if (relative) return relative;
  return item.local_path ? shortLocalPath(item.local_path) : "Not mapped";
}

export interface MediaPreview {
  isImage: (item: MediaItem) => boolean;
  mediaImageSrc: (item: MediaItem) => string;
  mediaThumbnailSrc: (item: MediaItem) => string;
  relativeMediaPath: (item: MediaItem) => string;
  displayPath: (item: MediaItem) => string;
}

// The preview rules bound to the selected site; the paths read its folder at every call.
export function useMediaPreview(site: Readonly<Ref<SiteRecord | null | undefined>>): MediaPreview {
  return {
    isImage,
    mediaImageSrc,
    mediaThumbnailSrc,
    relativeMediaPath: (item) => relativeMediaPath(item, site.value?.local_root),
    displayPath: (item) => displayPath(item, site.value?.local_root),
  };
}

// ---- formatters -----------------------------------------------------------------------------

const byteUnits = ["B", "KB", "MB", "GB"] as const;

export function formatBytes(bytes: number | null | undefined): string {
  if (!bytes) return "0 B";
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < byteUnits.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${unit === 0 ? String(value) : value.toFixed(1)} ${byteUnits[unit]}`;
}

const countSteps: readonly [number, string][] = [
  [1_000_000_000, "b"],
  [1_000_000, "m"],
  [1_000, "k"],
];

export function formatCount(count: number): string {
  if (count < 1000) return String(count);
  const [step, suffix] = countSteps.find(([size]) => size <= count)!;
  const quotient = count / step;
  const shown = quotient >= 10 ? Math.round(quotient) : Math.round(quotient * 10) / 10;
  return `${shown}${suffix}`;
}

const eventTimeFormat = new Intl.DateTimeFormat(undefined, {
  month: "short",
  day: "numeric",
  hour: "2-digit",
  minute: "2-digit",
});

export function formatEventTime(text: string): string {
  const time = new Date(text);
  return Number.isNaN(time.getTime()) ? text : eventTimeFormat.format(time);
}

export function titleCaseWords(text: string): string {
  return text
    .split("_")
    .filter((piece) => piece.length > 0)
    .map((piece) => piece.charAt(0).toUpperCase() + piece.slice(1))
    .join(" ");
}
