// The one state record of the interface: every piece of state, the values derived from it, the
// item tests, and the small operations every flow uses (`runCommand`, the media list edits, the
// activity page). `createAppState` builds it once for `App`, which provides it under
// `appStateKey`; components take it with `useAppState`.
import { computed, inject, markRaw, reactive, shallowRef, watch, type ComputedRef, type InjectionKey, type Component } from "vue";
import { toast } from "vue-sonner";
import { invoke } from "@/lib/shell";
import { useMediaSelection, type Selection } from "@/lib/selection";
import { useAutoSyncMode } from "@/composables/useAutoSyncMode";
import { createSiteFlows, type SiteFlows } from "@/flows/sites";
import { createPulseFlows, type PulseFlows } from "@/flows/pulses";
import {
  createProgressDerived,
  createProgressFlows,
  type ProgressDerived,
  type ProgressFlows,
} from "@/flows/progress";
import { createBatchFlows, type BatchFlows } from "@/flows/batches";
import { createReplacementFlows, type ReplacementFlows } from "@/flows/replacement";
import { createMediaActions, type MediaActions } from "@/flows/media-actions";
import {
  createLocalDeletionDerived,
  createLocalDeletionFlows,
  type LocalDeletionDerived,
  type LocalDeletionFlows,
} from "@/flows/local-deletions";
import type {
  ConnectSiteInput,
  EventListArgs,
  MediaItem,
  MetadataInput,
  SiteRecord,
  SiteSettings,
  SiteSettingsInput,
  SyncEvent,
  SyncEventPage,
} from "./records";

export type { ConnectSiteInput, MediaItem, MetadataInput, SiteRecord, SiteSettings, SiteSettingsInput, SyncEvent, SyncEventPage };

export const differenceStatuses: ReadonlySet<string> = new Set([
  "pending_upload",
  "pending_download",
  "pending_replace",
  "pending_delete",
  "deleted_on_remote",
]);
export const defaultRefreshIntervalSeconds = 10;
export const minRefreshIntervalSeconds = 5;
export const maxRefreshIntervalSeconds = 300;
export const eventsPerPage = 25;
export const detailsPanelViews: ReadonlySet<string> = new Set(["library", "trash"]);

export type ViewName = "library" | "trash" | "activity" | "site-settings" | "app-settings";
export type DetailsTab = "details" | "meta" | "activity";

export interface ProgressRow {
  id: string;
  filename: string;
  action: string;
  status: "pending" | "active" | "done" | "error";
  value: number;
  icon: Component;
  iconClass: string;
}

export interface PendingConversion {
  item: MediaItem;
  path: string;
  sourceExtension: string;
  targetExtension: string;
}

// Every reactive entry of the interface, with its value at start.
export interface AppStateRecord {
  sites: SiteRecord[];
  selectedSiteId: string;
  savedSettings: SiteSettings | null;
  settingsForm: SiteSettingsInput;
  mediaItems: MediaItem[];
  events: SyncEvent[];
  eventPage: number;
  eventTotal: number;
  eventTotalPages: number;
  eventQuery: string;
  eventSource: string;
  eventAction: string;
  focusedMediaId: string;
  selectedMediaIds: string[];
  selectionAnchorId: string;
  currentView: ViewName;
  detailsTab: DetailsTab;
  statusFilter: string;
  mediaSearchQuery: string;
  zoomLevel: number[];
  busyLabel: string;
  progressRows: ProgressRow[];
  siteSwitcherOpen: boolean;
  connectDialogOpen: boolean;
  viewFiltersOpen: boolean;
  activityFiltersOpen: boolean;
  syncMenuOpen: boolean;
  mediaActionsOpen: boolean;
  contextMenuMediaId: string;
  conversionDialogOpen: boolean;
  pendingConversion: PendingConversion | null;
  localDeletionDialogOpen: boolean;
  dismissedLocalDeletionIds: Set<string>;
  dropOverlayVisible: boolean;
  connectForm: ConnectSiteInput;
  metadataForm: MetadataInput;
}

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
    selectedMediaIds: [],
    selectionAnchorId: "",
    currentView: "library",
    detailsTab: "details",
    statusFilter: "all",
    mediaSearchQuery: "",
    zoomLevel: [2],
    busyLabel: "",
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
    connectForm: { site_url: "", username: "", application_password: "", local_root: "" },
    metadataForm: { alt_text: "", caption: "", description: "" },
  };
}

// The component's plain variables: timer handles and pulse flags, never reactive.
export interface AppTimers {
  localPulseTimer: ReturnType<typeof setInterval> | undefined;
  remotePulseTimer: ReturnType<typeof setInterval> | undefined;
  progressClearTimer: ReturnType<typeof setTimeout> | undefined;
  progressTickers: Map<string, ReturnType<typeof setInterval>>;
  localPulseRunning: boolean;
  remotePulseRunning: boolean;
  // A pulse whose tick came while the other pulse ran: it runs once that one ends.
  deferredPulse: "local" | "remote" | null;
  dropListenerRelease: (() => void) | undefined;
  // Set at teardown: a start-up still under way then starts no listener and no timer.
  tornDown: boolean;
}

// Item tests shared by every view.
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

export interface StatusCount {
  status: string;
  count: number;
}

export interface AppDerived {
  selectedSite: SiteRecord | null;
  mediaById: Map<string, MediaItem>;
  mediaIdSet: Set<string>;
  selectedIdSet: Set<string>;
  selectedItems: MediaItem[];
  selectedCount: number;
  selectedLinkedCount: number;
  selectedLocalOnlyCount: number;
  selectedTrashableCount: number;
  selectedRestorableCount: number;
  selectedPermanentDeleteCount: number;
  selectedDeletedOnRemoteCount: number;
  selectedTrashedCount: number;
  selectedTotalSize: number;
  selectedStatusCounts: StatusCount[];
  detailItem: MediaItem | null;
  isBusy: boolean;
  libraryCounts: { total: number; trashed: number };
  detailsPanelVisible: boolean;
  remotePulseSeconds: number;
  autoPushEnabled: boolean;
  autoPullEnabled: boolean;
  // The settings loaded are the selected site's own (none while another site's load runs).
  settingsReady: boolean;
  // Automatic push and pull as they act: the mode of the form, once the site's settings are in.
  automaticPush: boolean;
  automaticPull: boolean;
  visibleMedia: MediaItem[];
}

export interface RunOptions {
  quiet?: boolean;
}

export interface AppCore {
  timers: AppTimers;
  runCommand<T>(command: string, args: Record<string, unknown> | undefined, label: string, options?: RunOptions): Promise<T>;
  errorText(error: unknown): string;
  upsertMediaItem(item: MediaItem): void;
  removeMediaItem(id: string): void;
  eventListArgs(): EventListArgs;
  applyEventPage(page: SyncEventPage): void;
  reloadEvents(options?: { resetPage?: boolean }): Promise<void>;
  isTrashed(item: MediaItem): boolean;
  isDeletedOnRemote(item: MediaItem): boolean;
  isIgnored(item: MediaItem): boolean;
  isDifference(item: MediaItem): boolean;
  effectiveStatus(item: MediaItem): string;
  canTrash(item: MediaItem): boolean;
  canRestore(item: MediaItem): boolean;
  canDeletePermanently(item: MediaItem): boolean;
}

export type AppState = AppStateRecord &
  Readonly<AppDerived & ProgressDerived & LocalDeletionDerived> &
  AppCore &
  Selection &
  SiteFlows &
  PulseFlows &
  ProgressFlows &
  BatchFlows &
  ReplacementFlows &
  LocalDeletionFlows &
  MediaActions;

export type Computeds<T> = { [K in keyof T]: ComputedRef<T[K]> };

function countWhere(items: MediaItem[], test: (item: MediaItem) => boolean): number {
  let count = 0;
  for (const item of items) if (test(item)) count += 1;
  return count;
}

function derive(app: AppState): Computeds<Omit<AppDerived, "visibleMedia">> {
  const mediaById = computed(() => new Map(app.mediaItems.map((item) => [item.id, item])));
  const selectedItems = computed(() => {
    const byId = mediaById.value;
    const items: MediaItem[] = [];
    for (const id of app.selectedMediaIds) {
      const item = byId.get(id);
      if (item) items.push(item);
    }
    return items;
  });
  const selectedCount = computed(() => app.selectedMediaIds.length);
  const selectedLinkedCount = computed(() => countWhere(selectedItems.value, hasAttachment));
  const { autoPushEnabled, autoPullEnabled } = useAutoSyncMode(() => app.settingsForm);
  const settingsReady = computed(
    () => app.selectedSiteId !== "" && app.savedSettings?.site_id === app.selectedSiteId,
  );
  return {
    selectedSite: computed(() => app.sites.find((site) => site.id === app.selectedSiteId) ?? null),
    mediaById,
    mediaIdSet: computed(() => new Set(app.mediaItems.map((item) => item.id))),
    selectedIdSet: computed(() => new Set(app.selectedMediaIds)),
    selectedItems,
    selectedCount,
    selectedLinkedCount,
    selectedLocalOnlyCount: computed(() => selectedCount.value - selectedLinkedCount.value),
    selectedTrashableCount: computed(() => countWhere(selectedItems.value, canTrash)),
    selectedRestorableCount: computed(() => countWhere(selectedItems.value, canRestore)),
    selectedPermanentDeleteCount: computed(() => countWhere(selectedItems.value, canDeletePermanently)),
    selectedDeletedOnRemoteCount: computed(() => countWhere(selectedItems.value, isDeletedOnRemote)),
    selectedTrashedCount: computed(() => countWhere(selectedItems.value, isTrashed)),
    selectedTotalSize: computed(() => selectedItems.value.reduce((sum, item) => sum + (item.filesize ?? 0), 0)),
    selectedStatusCounts: computed(() => {
      const counts = new Map<string, number>();
      for (const item of selectedItems.value) counts.set(item.sync_status, (counts.get(item.sync_status) ?? 0) + 1);
      return [...counts].map(([status, count]) => ({ status, count }));
    }),
    detailItem: computed(() =>
      selectedCount.value === 1 ? (mediaById.value.get(app.focusedMediaId) ?? null) : null,
    ),
    isBusy: computed(() => app.busyLabel !== ""),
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
  async function runCommand<T>(
    command: string,
    args: Record<string, unknown> | undefined,
    label: string,
    options: RunOptions = {},
  ): Promise<T> {
    const quiet = options.quiet ?? false;
    if (!quiet) app.busyLabel = label;
    try {
      return await invoke<T>(command, args ?? {});
    } catch (error) {
      const text = errorText(error);
      if (!quiet) toast.error("Action failed", { description: text });
      throw new Error(text);
    } finally {
      if (!quiet) app.busyLabel = "";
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
    timers: markRaw({
      localPulseTimer: undefined,
      remotePulseTimer: undefined,
      progressClearTimer: undefined,
      progressTickers: new Map(),
      localPulseRunning: false,
      remotePulseRunning: false,
      deferredPulse: null,
      dropListenerRelease: undefined,
      tornDown: false,
    }),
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

// Builds the state record with its derived values and operations. The media list and the
// activity page are replaced whole, never changed in place, so their items are kept raw.
export function createAppState(): AppState {
  const raw: Record<string, unknown> = { ...initialRecord() };
  raw.mediaItems = shallowRef<MediaItem[]>([]);
  raw.events = shallowRef<SyncEvent[]>([]);
  const app = reactive(raw) as unknown as AppState;
  Object.assign(raw, derive(app), createCore(app));
  const selection = useMediaSelection(app);
  Object.assign(raw, selection);
  Object.assign(raw, createProgressDerived(app), createLocalDeletionDerived(app));
  Object.assign(
    raw,
    createSiteFlows(app),
    createPulseFlows(app),
    createProgressFlows(app),
    createBatchFlows(app),
    createReplacementFlows(app),
    createMediaActions(app),
  );
  Object.assign(raw, createLocalDeletionFlows(app));
  // The panel's popover closes with the panel.
  watch(
    () => app.detailsPanelVisible,
    (visible) => {
      if (!visible) app.mediaActionsOpen = false;
    },
  );
  return app;
}

export const appStateKey: InjectionKey<AppState> = Symbol("appState");

export function useAppState(): AppState {
  const app = inject(appStateKey);
  if (!app) throw new Error("The interface state is not provided");
  return app;
}
