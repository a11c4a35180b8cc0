// How an activity event is shown: its title, the side it happened on, its icons and colours.
import type { Component } from "vue";
import {
  Activity,
  ArchiveRestore,
  Cloud,
  CloudUpload,
  FilePlus,
  FileX,
  Monitor,
  Replace,
  Trash2,
  TriangleAlert,
} from "@lucide/vue";
import { titleCaseWords } from "@/lib/presentation";
import type { SyncEvent } from "@/state/records";

export type EventSide = "local" | "remote" | "both";

export interface EventPresentation {
  title: string;
  sourceLabel: string;
  sourceIcon: Component;
  actionIcon: Component;
  side: EventSide;
  iconClass: string;
  badgeClass: string;
}

interface SideLook {
  sourceLabel: string;
  sourceIcon: Component;
  badgeClass: string;
  iconClass: string;
}

const sides: Record<EventSide, SideLook> = {
  local: {
    sourceLabel: "Local",
    sourceIcon: Monitor,
    badgeClass: "border-lime-200 bg-lime-50 text-lime-700",
    iconClass: "bg-lime-50 text-lime-700",
  },
  remote: {
    sourceLabel: "WordPress",
    sourceIcon: Cloud,
    badgeClass: "border-cyan-200 bg-cyan-50 text-cyan-700",
    iconClass: "bg-cyan-50 text-cyan-700",
  },
  both: {
    sourceLabel: "Sync",
    sourceIcon: CloudUpload,
    badgeClass: "border-blue-200 bg-blue-50 text-blue-700",
    iconClass: "bg-muted text-muted-foreground",
  },
};

const eventTypes: Record<string, { title: string; side: EventSide; actionIcon: Component; iconClass?: string }> = {
  local_media_added: { title: "Added locally", side: "local", actionIcon: FilePlus },
  local_replaced: { title: "Replaced locally", side: "local", actionIcon: Replace },
  local_media_removed: { title: "Removed locally", side: "local", actionIcon: FileX },
  local_delete_detected: { title: "Local deletion detected", side: "local", actionIcon: FileX },
  local_copy_deleted: { title: "Local copy deleted", side: "local", actionIcon: Trash2 },
  remote_media_added: { title: "New in WordPress", side: "remote", actionIcon: FilePlus },
  remote_replaced: { title: "Replaced in WordPress", side: "remote", actionIcon: Replace },
  remote_trashed: { title: "Moved to trash", side: "remote", actionIcon: Trash2 },
  remote_trashed_detected: { title: "Trashed in WordPress", side: "remote", actionIcon: Trash2 },
  remote_restored: { title: "Restored from trash", side: "remote", actionIcon: ArchiveRestore },
  remote_restored_detected: { title: "Restored in WordPress", side: "remote", actionIcon: ArchiveRestore },
  remote_permanently_deleted: { title: "Permanently deleted", side: "remote", actionIcon: FileX },
  remote_permanent_delete_detected: { title: "Deleted in WordPress", side: "remote", actionIcon: FileX },
  uploaded: { title: "Uploaded to WordPress", side: "both", actionIcon: CloudUpload, iconClass: "bg-blue-50 text-blue-700" },
};

export function eventTypePresentation(eventType: string): EventPresentation {
  const known = Object.hasOwn(eventTypes, eventType) ? eventTypes[eventType] : undefined;
  const side = known?.side ?? "both";
  const look = sides[side];
  return {
    title: known?.title ?? titleCaseWords(eventType),
    sourceLabel: look.sourceLabel,
    sourceIcon: look.sourceIcon,
    actionIcon: known?.actionIcon ?? Activity,
    side,
    iconClass: known?.iconClass ?? look.iconClass,
    badgeClass: look.badgeClass,
  };
}

export function eventPresentation(event: Pick<SyncEvent, "event_type" | "status">): EventPresentation {
  const presentation = eventTypePresentation(event.event_type);
  if (event.status === "success") return presentation;
  return {
    ...presentation,
    title: `${presentation.title} failed`,
    actionIcon: TriangleAlert,
    iconClass: "bg-red-50 text-red-700",
  };
}

/** The colour of a side's source icon where it stands alone. */
export function sideColorClass(side: EventSide): string {
  if (side === "local") return "text-lime-600";
  if (side === "remote") return "text-cyan-600";
  return "text-blue-600";
}
