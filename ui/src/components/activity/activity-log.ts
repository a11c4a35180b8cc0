// The activity log's derived values and operations over the interface state.
import { computed, watch, type ComputedRef, type WatchStopHandle } from "vue";
import { eventsPerPage, type AppState } from "@/app-state";
import type { SyncEvent } from "@/state/records";
import { eventPresentation, type EventPresentation } from "./event-presentation";

export interface EventRow {
  event: SyncEvent;
  presentation: EventPresentation;
}

export const eventSourceOptions: readonly { value: string; label: string }[] = [
  { value: "all", label: "All locations" },
  { value: "local", label: "Local app" },
  { value: "remote", label: "WordPress" },
  { value: "sync", label: "Sync action" },
];

export const eventActionOptions: readonly { value: string; label: string }[] = [
  { value: "all", label: "All changes" },
  { value: "added", label: "Added" },
  { value: "uploaded", label: "Uploaded" },
  { value: "replaced", label: "Replaced" },
  { value: "trashed", label: "Trashed" },
  { value: "restored", label: "Restored" },
  { value: "deleted", label: "Deleted" },
];

export const eventRowsOf = (events: readonly SyncEvent[]): EventRow[] =>
  events.map((event) => ({ event, presentation: eventPresentation(event) }));

export interface ActivityLog {
  eventRows: ComputedRef<EventRow[]>;
  eventFiltersActive: ComputedRef<boolean>;
  eventRangeStart: ComputedRef<number>;
  eventRangeEnd: ComputedRef<number>;
  rangeText: ComputedRef<string>;
  goToEventPage(page: number): Promise<void>;
  clearEventFilters(): void;
}

export function useActivityLog(app: AppState): ActivityLog {
  const eventFiltersActive = computed(
    () => app.eventQuery.trim() !== "" || app.eventSource !== "all" || app.eventAction !== "all",
  );
  const eventRangeStart = computed(() => (app.eventTotal === 0 ? 0 : (app.eventPage - 1) * eventsPerPage + 1));
  const eventRangeEnd = computed(() => Math.min(app.eventPage * eventsPerPage, app.eventTotal));
  return {
    eventRows: computed(() => eventRowsOf(app.events)),
    eventFiltersActive,
    eventRangeStart,
    eventRangeEnd,
    rangeText: computed(() =>
      app.eventTotal === 0 ? "No changes" : `${eventRangeStart.value}-${eventRangeEnd.value} of ${app.eventTotal}`,
    ),
    async goToEventPage(page: number): Promise<void> {
      const target = Math.min(Math.max(Math.trunc(page), 1), Math.max(app.eventTotalPages, 1));
      if (target === app.eventPage) return;
      app.eventPage = target;
      await app.reloadEvents();
    },
    clearEventFilters(): void {
      app.eventQuery = "";
      app.eventSource = "all";
      app.eventAction = "all";
    },
  };
}

/**
 * Reads page 1 again whenever the search text or a filter changes while a site is selected.
 * Changes made in the same tick give one reload. A failed reload leaves the page shown.
 */
export function watchEventFilters(app: AppState): WatchStopHandle {
  return watch(
    () => [app.eventQuery, app.eventSource, app.eventAction],
    () => {
      if (app.selectedSiteId) app.reloadEvents({ resetPage: true }).catch(() => undefined);
    },
  );
}
