// The page's types: every entry of the state record, the values derived from it, the core
// operations, and the operations each flow adds. Types and constants only: the state module,
// the flows and the components all build on this one, and it imports none of them.
import type { Component, ComputedRef } from "vue";
import type { IdSelection } from "@/state/id-selection";
import type { Selection } from "@/state/selection";
import type { MediaListIndex } from "@/state/selection-figures";
import type {
  ConnectSiteInput,
  EventListArgs,
  MediaChanges,
  MediaItem,
  MetadataInput,
  SiteRecord,
  SiteSettings,
  SiteSettingsInput,
  SyncEvent,
  SyncEventPage,
} from "./records";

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

export interface BusyRun {
  id: number;
  label: string;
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
  // Why the selected site's settings could not be loaded; empty unless its last load failed.
  settingsLoadError: string;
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
  // The selected ids (lib/id-selection.ts): one by one, or a stretch of the grid's list with
  // exceptions, so that selecting a whole library copies no id.
  mediaSelection: IdSelection;
  // The same ids as a list in selection order, built when read; assigning a list selects it.
  selectedMediaIds: string[];
  selectionAnchorId: string;
  currentView: ViewName;
  detailsTab: DetailsTab;
  statusFilter: string;
  mediaSearchQuery: string;
  zoomLevel: number[];
  // The user's runs under way, in the order they started: the page is busy while one runs.
  busyRuns: BusyRun[];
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
  // The selected site's sync folder cannot be scanned (missing, or not a folder): the scan's text
  // while that lasts, else empty.
  syncFolderProblem: string;
  connectForm: ConnectSiteInput;
  metadataForm: MetadataInput;
}

// The component's plain variables: timer handles and pulse flags, never reactive.
export interface AppTimers {
  localPulseTimer: ReturnType<typeof setInterval> | undefined;
  remotePulseTimer: ReturnType<typeof setInterval> | undefined;
  progressClearTimer: ReturnType<typeof setTimeout> | undefined;
  progressTickers: Map<string, ReturnType<typeof setInterval>>;
  localPulseRunning: boolean;
  remotePulseRunning: boolean;
  // The pulse under way, settled when it ends (never rejected); null while none runs.
  runningPulse: Promise<void> | null;
  // A pulse whose tick came while the other pulse ran: it runs once that one ends.
  deferredPulse: "local" | "remote" | null;
  dropListenerRelease: (() => void) | undefined;
  // Set at teardown: a start-up still under way then starts no listener and no timer.
  tornDown: boolean;
  // The core's change counter as of which the selected site's list is held (0: none), sent as
  // `since` so that answers carry only what changed (lib/media-changes.ts).
  mediaCounter: { siteId: string; value: number };
}

export interface StatusCount {
  status: string;
  count: number;
}

export interface AppDerived {
  selectedSite: SiteRecord | null;
  mediaById: Map<string, MediaItem>;
  mediaIdSet: Set<string>;
  // Membership of the selection in constant time (the selection itself).
  selectedIdSet: IdSelection;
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
  // The label of the user run started last of those under way; empty when idle.
  busyLabel: string;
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
  visibleMedia: readonly MediaItem[];
  // The same list with each id's position and the totals the selection's figures come from.
  visibleList: MediaListIndex;
}

export interface RunOptions {
  quiet?: boolean;
  // A load the user waits on (a site's list, activity and settings, a connect, a settings save):
  // sent at once, beside a pulse under way, instead of after it. Its answers are the selected
  // site's; the pulse's answers for a site no longer selected are dropped where they arrive.
  ahead?: boolean;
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
  // Registers a user run under the label: busy from now until the returned function is called
  // (later calls of it do nothing). Runs end independently: one ending leaves the others busy.
  beginRun(label: string): () => void;
  // One user run around `body`: busy at once, its body started only when no pulse is under way.
  userRun<T>(label: string, body: () => Promise<T>): Promise<T>;
  isTrashed(item: MediaItem): boolean;
  isDeletedOnRemote(item: MediaItem): boolean;
  isIgnored(item: MediaItem): boolean;
  isDifference(item: MediaItem): boolean;
  effectiveStatus(item: MediaItem): string;
  canTrash(item: MediaItem): boolean;
  canRestore(item: MediaItem): boolean;
  canDeletePermanently(item: MediaItem): boolean;
}

// ---- what the flows add -----------------------------------------------------------------------

export interface QuietOption {
  quiet?: boolean;
}

export interface SiteFlows {
  loadSites(): Promise<void>;
  updateSiteIcons(): Promise<void>;
  selectSite(siteId: string): Promise<void>;
  openSiteSettings(siteId: string): Promise<void>;
  loadSelectedSite(): Promise<void>;
  loadSiteSettings(siteId: string): Promise<void>;
  setSelectedSite(siteId: string): void;
  applySavedSettings(settings: SiteSettings): void;
  applyMediaList(siteId: string, items: MediaItem[]): boolean;
  // The `since` to send for the site's list: the counter held for it, or 0.
  mediaSince(siteId: string): number;
  // Applies an answer asked with `since`: a whole list, or changes whose further parts it reads.
  // False when the site is no longer the selected one.
  applyMediaAnswer(siteId: string, since: number, answer: MediaItem[] | MediaChanges): Promise<boolean>;
  setView(view: ViewName): void;
  openConnectDialog(): void;
  openSyncFolder(): Promise<void>;
  startUp(): Promise<void>;
  tearDown(): void;
}

export interface PulseFlows {
  pulseGateOpen(): boolean;
  startLocalPulse(): void;
  startRemotePulse(): void;
  restartRemotePulse(): void;
  localPulse(): Promise<void>;
  remotePulse(): Promise<void>;
  refreshWordPress(options?: RunOptions): Promise<void>;
  scanLocalFiles(options?: QuietOption): Promise<void>;
  listenForFileDrops(): Promise<void>;
}

export type WorkColour = "blue" | "lime" | "cyan";

export interface ActiveWork {
  title: string;
  buttonLabel: string;
  colour: WorkColour;
}

export interface ProgressDerived {
  activeWork: ActiveWork | null;
  visibleProgressRows: ProgressRow[];
  differenceItems: MediaItem[];
  differenceCount: number;
  syncSummaryText: string;
  syncButtonLabel: string;
}

export interface ProgressFlows {
  startProgressRows(rows: ProgressRow[]): void;
  updateProgressRow(id: string, patch: Partial<ProgressRow>): void;
  startProgressTicker(id: string): void;
  stopProgressTicker(id: string): void;
  clearProgressTickers(): void;
  scheduleProgressClear(): void;
  // A step answers the item as the command left it, or null when the item needed nothing more.
  runBatch(label: string, rows: ProgressRow[], step: (id: string) => Promise<MediaItem | null>): Promise<Set<string>>;
}

export interface BatchFlows {
  downloadRemoteOnly(options?: QuietOption): Promise<void>;
  uploadLocalChanges(options?: QuietOption): Promise<void>;
  importPaths(paths: readonly string[]): Promise<void>;
  chooseFilesToAdd(): Promise<void>;
  reloadMedia(siteId?: string): Promise<void>;
}

export interface ReplacementFlows {
  chooseReplacement(item: MediaItem): Promise<void>;
  replaceItem(item: MediaItem, path: string, allowConversion: boolean): Promise<void>;
  approveConversion(): Promise<void>;
  cancelConversion(): void;
  setConversionDialogOpen(open: boolean): void;
  replaceDetailItem(): Promise<void>;
}

export interface LocalDeletionDerived {
  localDeletions: MediaItem[];
  undismissedLocalDeletions: MediaItem[];
}

export interface LocalDeletionFlows {
  checkLocalDeletions(): void;
  downloadLocalDeletionsAgain(): Promise<void>;
  trashLocalDeletions(): Promise<void>;
  dismissLocalDeletions(): void;
  setLocalDeletionDialogOpen(open: boolean): void;
}

export type PulseKind = "local" | "remote";

export interface AutomaticFailureFlows {
  // A pulse of the site failed: one toast per cause, until a run of that pulse succeeds.
  noteAutomaticFailure(siteId: string, kind: PulseKind, error: unknown): void;
  noteAutomaticSuccess(siteId: string, kind: PulseKind): void;
  forgetAutomaticFailures(siteId: string): void;
}

export interface SyncFolderFlows {
  noteSyncFolderFailure(siteId: string, text: string, shown: boolean): void;
  noteSyncFolderReadable(siteId: string): void;
  forgetSyncFolderProblem(): void;
  // True while the selected site's sync folder cannot be used; unless `quiet`, the user is told.
  heldBackByFolder(quiet?: boolean): boolean;
}

export type ItemFlow = (item: MediaItem) => Promise<void>;

export interface MediaActions {
  trashItem: ItemFlow;
  restoreItem: ItemFlow;
  deletePermanently: ItemFlow;
  deleteLocalCopy: ItemFlow;
  uploadItem: ItemFlow;
  downloadItem: ItemFlow;
  acceptDifference: ItemFlow;
  resumeDifference: ItemFlow;
  trashSelected(): Promise<void>;
  restoreSelected(): Promise<void>;
  deleteSelectedPermanently(): Promise<void>;
  deleteSelectedLocalCopies(): Promise<void>;
  trashDetailItem(): Promise<void>;
  restoreDetailItem(): Promise<void>;
  deleteDetailItemPermanently(): Promise<void>;
  deleteDetailLocalCopy(): Promise<void>;
  uploadDetailItem(): Promise<void>;
  downloadDetailItem(): Promise<void>;
  acceptDetailDifference(): Promise<void>;
  resumeDetailDifference(): Promise<void>;
  trashSelectedFromMenu(): Promise<void>;
  restoreSelectedFromMenu(): Promise<void>;
  deleteSelectedPermanentlyFromMenu(): Promise<void>;
  deleteSelectedLocalCopiesFromMenu(): Promise<void>;
  showInFolder(item: MediaItem): Promise<void>;
  openInBrowser(item: MediaItem): Promise<void>;
  removeSite(site: SiteRecord): Promise<void>;
  removeSelectedSite(): Promise<void>;
}

// The whole state as components and flows see it: the record, the derived values, the core
// operations, the selection and every flow.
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
  SyncFolderFlows &
  AutomaticFailureFlows &
  MediaActions;

export type Computeds<T> = { [K in keyof T]: ComputedRef<T[K]> };
