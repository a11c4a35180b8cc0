// The state module: the state record with its values at start, the values derived from it, and
// the small operations every flow uses (`runCommand`, the media list edits, the activity page).
// `createStateCore` builds the reactive record the flows are then added to (see app-state.ts).
import { computed, markRaw, reactive, shallowRef } from "vue";
import { toast } from "vue-sonner";
import { invoke } from "@/bridge/shell";
import { ListedIds, noSelection, type IdSelection } from "@/state/id-selection";
import { useMediaSelection } from "@/state/selection";
import { selectionFigures } from "@/state/selection-figures";
import { useAutoSyncMode } from "@/state/auto-sync-mode";
import {
  canDeletePermanently,
  canRestore,
  canTrash,
  effectiveStatus,
  errorText,
  isDeletedOnRemote,
  isDifference,
  isIgnored,
  isTrashed,
  namesMovedSite,
} from "./items";
import type { EventListArgs, MediaItem, SiteSettingsInput, SyncEvent, SyncEventPage } from "./records";
import {
  defaultRefreshIntervalSeconds,
  detailsPanelViews,
  eventsPerPage,
  type AppCore,
  type AppDerived,
  type AppState,
  type AppStateRecord,
  type AppTimers,
  type BusyRun,
  type Computeds,
  type RunOptions,
} from "./types";

export function defaultSettingsForm(): SiteSettingsInput {
  return {
    auto_sync_mode: "push",
    local_delete_behavior: "ask",
    remote_delete_behavior: "ask",
    remote_refresh_interval_seconds: defaultRefreshIntervalSeconds,
  };
}

function initialRecord(): AppStateRecord {
  return {
    sites: [],
    selectedSiteId: "",
    savedSettings: null,
    settingsLoadError: "",
    settingsForm: defaultSettingsForm(),
    mediaItems: [],
    events: [],
    eventPage: 1,
    eventTotal: 0,
    eventTotalPages: 1,
    eventQuery: "",
    eventSource: "all",
    eventAction: "all",
    focusedMediaId: "",
    mediaSelection: noSelection,
    selectedMediaIds: [],
    selectionAnchorId: "",
    currentView: "library",
    detailsTab: "details",
    statusFilter: "all",
    mediaSearchQuery: "",
    zoomLevel: [2],
    busyRuns: [],
    progressRows: [],
    siteSwitcherOpen: false,
    connectDialogOpen: false,
    viewFiltersOpen: false,
    activityFiltersOpen: false,
    syncMenuOpen: false,
    mediaActionsOpen: false,
    contextMenuMediaId: "",
    conversionDialogOpen: false,
    pendingConversion: null,
    localDeletionDialogOpen: false,
    dismissedLocalDeletionIds: new Set(),
    dropOverlayVisible: false,
    syncFolderProblem: "",
    connectForm: { site_url: "", username: "", application_password: "", local_root: "" },
    metadataForm: { alt_text: "", caption: "", description: "" },
  };
}

function countWhere(items: MediaItem[], test: (item: MediaItem) => boolean): number {
  let count = 0;
  for (const item of items) if (test(item)) count += 1;
  return count;
}

function derive(app: AppState): Computeds<Omit<AppDerived, "visibleMedia" | "visibleList">> {
  const mediaById = computed(() => new Map(app.mediaItems.map((item) => [item.id, item])));
  // Built only where a list of the selected items is really wanted (a run over the selection).
  const selectedItems = computed(() => {
    const byId = mediaById.value;
    const items: MediaItem[] = [];
    for (const id of app.mediaSelection) {
      const item = byId.get(id);
      if (item) items.push(item);
    }
    return items;
  });
  const selectedCount = computed(() => app.mediaSelection.size);
  // The selection's figures, from the totals of the grid's list where the selection spans it.
  const figures = computed(() => selectionFigures(app.mediaSelection, { items: app.mediaItems, byId: mediaById.value }));
  const selectedLinkedCount = computed(() => figures.value.linked);
  const { autoPushEnabled, autoPullEnabled } = useAutoSyncMode(() => app.settingsForm);
  const settingsReady = computed(
    () => app.selectedSiteId !== "" && app.savedSettings?.site_id === app.selectedSiteId,
  );
  return {
    selectedSite: computed(() => app.sites.find((site) => site.id === app.selectedSiteId) ?? null),
    mediaById,
    mediaIdSet: computed(() => new Set(app.mediaItems.map((item) => item.id))),
    selectedIdSet: computed(() => app.mediaSelection),
    selectedItems,
    selectedCount,
    selectedLinkedCount,
    selectedLocalOnlyCount: computed(() => selectedCount.value - selectedLinkedCount.value),
    selectedTrashableCount: computed(() => figures.value.trashable),
    selectedRestorableCount: computed(() => figures.value.restorable),
    selectedPermanentDeleteCount: computed(() => figures.value.permanentDelete),
    selectedDeletedOnRemoteCount: computed(() => figures.value.deletedOnRemote),
    selectedTrashedCount: computed(() => figures.value.trashed),
    selectedTotalSize: computed(() => figures.value.size),
    selectedStatusCounts: computed(() => figures.value.statuses),
    detailItem: computed(() =>
      selectedCount.value === 1 ? (mediaById.value.get(app.focusedMediaId) ?? null) : null,
    ),
    busyLabel: computed(() => app.busyRuns.at(-1)?.label ?? ""),
    isBusy: computed(() => app.busyRuns.length > 0),
    libraryCounts: computed(() => {
      const trashed = countWhere(app.mediaItems, isTrashed);
      return { total: app.mediaItems.length - trashed, trashed };
    }),
    detailsPanelVisible: computed(() => app.selectedSiteId !== "" && detailsPanelViews.has(app.currentView)),
    remotePulseSeconds: computed(
      () => app.savedSettings?.remote_refresh_interval_seconds ?? defaultRefreshIntervalSeconds,
    ),
    autoPushEnabled,
    autoPullEnabled,
    settingsReady,
    automaticPush: computed(() => settingsReady.value && autoPushEnabled.value),
    automaticPull: computed(() => settingsReady.value && autoPullEnabled.value),
  };
}

function createCore(app: AppState): AppCore {
  const timers: AppTimers = markRaw({
    localPulseTimer: undefined,
    remotePulseTimer: undefined,
    progressClearTimer: undefined,
    progressTickers: new Map(),
    localPulseRunning: false,
    remotePulseRunning: false,
    runningPulse: null,
    deferredPulse: null,
    dropListenerRelease: undefined,
    tornDown: false,
    mediaCounter: { siteId: "", value: 0 },
  });
  let lastRunId = 0;

  function beginRun(label: string): () => void {
    const run: BusyRun = { id: (lastRunId += 1), label };
    app.busyRuns = [...app.busyRuns, run];
    let ended = false;
    return () => {
      if (ended) return;
      ended = true;
      app.busyRuns = app.busyRuns.filter((other) => other.id !== run.id);
    };
  }

  // A pulse already under way finishes first: the user's run never interleaves with its
  // commands, and no new pulse starts while the run is registered.
  async function userRun<T>(label: string, body: () => Promise<T>): Promise<T> {
    const end = beginRun(label);
    try {
      while (timers.runningPulse !== null) await timers.runningPulse;
      return await body();
    } finally {
      end();
    }
  }

  async function runCommand<T>(
    command: string,
    args: Record<string, unknown> | undefined,
    label: string,
    options: RunOptions = {},
  ): Promise<T> {
    const quiet = options.quiet ?? false;
    const call = async (): Promise<T> => {
      try {
        return await invoke<T>(command, args ?? {});
      } catch (error) {
        const text = errorText(error);
        // A text that holds the address to use stays until the user closes it.
        const lasting = namesMovedSite(text) ? { duration: Infinity } : {};
        if (!quiet) toast.error("Action failed", { description: text, ...lasting });
        throw new Error(text);
      }
    };
    if (quiet) return call();
    if (!options.ahead) return userRun(label, call);
    const end = beginRun(label);
    try {
      return await call();
    } finally {
      end();
    }
  }

  // The list holds the selected site's items only: a late answer for another site stays out.
  function upsertMediaItem(item: MediaItem): void {
    if (app.selectedSiteId !== "" && item.site_id !== app.selectedSiteId) return;
    const index = app.mediaItems.findIndex((existing) => existing.id === item.id);
    if (index < 0) {
      app.mediaItems = [item, ...app.mediaItems];
    } else {
      const next = app.mediaItems.slice();
      next[index] = item;
      app.mediaItems = next;
    }
  }

  function removeMediaItem(id: string): void {
    app.mediaItems = app.mediaItems.filter((item) => item.id !== id);
  }

  function eventListArgs(): EventListArgs {
    return {
      siteId: app.selectedSiteId,
      page: app.eventPage,
      perPage: eventsPerPage,
      query: app.eventQuery.trim(),
      source: app.eventSource,
      action: app.eventAction,
    };
  }

  function applyEventPage(page: SyncEventPage): void {
    app.events = page.items;
    app.eventPage = page.page;
    app.eventTotal = page.total;
    app.eventTotalPages = page.total_pages;
  }

  async function reloadEvents(options: { resetPage?: boolean } = {}): Promise<void> {
    if (options.resetPage) app.eventPage = 1;
    if (!app.selectedSiteId) return;
    const siteId = app.selectedSiteId;
    const page = await runCommand<SyncEventPage>("list_events", eventListArgs(), "Loading activity", { quiet: true });
    // An answer for a site that is no longer selected belongs to no page shown.
    if (app.selectedSiteId === siteId) applyEventPage(page);
  }

  return {
    timers,
    beginRun,
    userRun,
    runCommand,
    errorText,
    upsertMediaItem,
    removeMediaItem,
    eventListArgs,
    applyEventPage,
    reloadEvents,
    isTrashed,
    isDeletedOnRemote,
    isIgnored,
    isDifference,
    effectiveStatus,
    canTrash,
    canRestore,
    canDeletePermanently,
  };
}

// The reactive record with its derived values, core operations and selection. `extend` adds
// further members (the flows) to it, computed values among them read unwrapped like the rest.
// The media list, the activity page and the selection are replaced whole, never changed in
// place, so they are kept raw (a list of a large library is then one array, not a proxy read
// element by element).
export interface StateCore {
  app: AppState;
  extend(...parts: object[]): void;
}

export function createStateCore(): StateCore {
  const raw: Record<string, unknown> = { ...initialRecord() };
  raw.mediaItems = shallowRef<MediaItem[]>([]);
  raw.events = shallowRef<SyncEvent[]>([]);
  raw.mediaSelection = shallowRef<IdSelection>(noSelection);
  // The list form of the selection, built when read; a list written here becomes the selection.
  raw.selectedMediaIds = computed<string[]>({
    get: () => app.mediaSelection.ids(),
    set: (ids) => void (app.mediaSelection = new ListedIds(ids)),
  });
  const app = reactive(raw) as unknown as AppState;
  const extend = (...parts: object[]): void => void Object.assign(raw, ...parts);
  extend(derive(app), createCore(app));
  extend(useMediaSelection(app));
  return { app, extend };
}
