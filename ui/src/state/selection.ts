// The media selection: which items are selected, which one is focused, where a Shift range
// starts, and how the selection follows the list when items change or leave it.

import { computed, type ComputedRef } from "vue";
import type { MediaItem, SiteRecord } from "@/state/records";
import { filterMedia } from "./media-filter";

// The entries of the interface state that the selection reads and changes.
export interface SelectionState {
  selectedMediaIds: string[];
  focusedMediaId: string;
  selectionAnchorId: string;
  contextMenuMediaId: string;
  mediaActionsOpen: boolean;
  currentView: string;
  statusFilter: string;
}

// The derived values it reads: ids of the whole list, the selected ids as a set, and the
// grid's visible items in their order.
export interface SelectionSources {
  mediaIdSet: () => ReadonlySet<string>;
  selectedIdSet: () => ReadonlySet<string>;
  visibleMedia: () => readonly { id: string }[];
}

// The state the grid's list and the selection operations are built over: the selection's own
// entries, the list with its view, filter and search, and the derived id sets.
export interface SelectionHost extends SelectionState {
  mediaItems: MediaItem[];
  mediaSearchQuery: string;
  selectedSite: Pick<SiteRecord, "local_root"> | null;
  mediaIdSet: ReadonlySet<string>;
  selectedIdSet: ReadonlySet<string>;
}

// What a card activation reads of its pointer or key event.
export interface ModifierEvent {
  shiftKey: boolean;
  ctrlKey: boolean;
  metaKey: boolean;
}

export const selectionPreserveAttribute = "data-media-selection-preserve";

export interface Selection {
  selectOnly(id: string): void;
  selectItems(ids: readonly string[], focusId?: string): void;
  clearSelection(): void;
  toggleSelected(id: string): void;
  selectRange(id: string, index: number): void;
  selectAllVisible(): void;
  activateCard(event: ModifierEvent, item: { id: string }, index: number): void;
  setContextMenuItem(item: { id: string }): void;
  openContextMenu(item: { id: string }): void;
  inMultiSelection(item: { id: string }): boolean;
  clearSelectionOnBackground(event: Event): void;
  followItemStatus(item: { sync_status: string }): void;
  pruneSelection(): void;
  pruneSelectionToVisible(): void;
}

function sameIds(a: readonly string[], b: readonly string[]): boolean {
  if (a === b) return true;
  if (a.length !== b.length) return false;
  for (let index = 0; index < a.length; index += 1) if (a[index] !== b[index]) return false;
  return true;
}

export function createSelection(state: SelectionState, sources: SelectionSources): Selection {
  // An unchanged selection is left as it is, so a list reload or a prune that removes nothing
  // recomputes nothing that depends on it.
  function setSelection(ids: string[], focus: string, anchor: string): void {
    if (!sameIds(state.selectedMediaIds, ids)) state.selectedMediaIds = ids;
    state.focusedMediaId = focus;
    state.selectionAnchorId = anchor;
  }

  function clearSelection(): void {
    setSelection([], "", "");
  }

  function selectOnly(id: string): void {
    if (!id) clearSelection();
    else setSelection([id], id, id);
  }

  function selectItems(ids: readonly string[], focusId?: string): void {
    const existing = sources.mediaIdSet();
    const kept = [...new Set(ids)].filter((id) => existing.has(id));
    const wanted = focusId ?? ids[0] ?? "";
    const focus = kept.includes(wanted) ? wanted : (kept[0] ?? "");
    setSelection(kept, focus, focus);
  }

  function toggleSelected(id: string): void {
    const selected = state.selectedMediaIds;
    if (sources.selectedIdSet().has(id)) {
      const rest = selected.filter((other) => other !== id);
      if (rest.length === 0) return clearSelection();
      const focus = rest.includes(state.focusedMediaId) ? state.focusedMediaId : rest[rest.length - 1]!;
      setSelection(rest, focus, focus);
    } else {
      setSelection([...selected, id], id, id);
    }
  }

  function selectRange(id: string, index: number): void {
    const ids = sources.visibleMedia().map((item) => item.id);
    const start = [state.selectionAnchorId, state.focusedMediaId].find((candidate) => candidate && ids.includes(candidate)) ?? id;
    const from = ids.indexOf(start);
    const to = ids[index] === id ? index : ids.indexOf(id);
    if (from < 0 || to < 0) return selectOnly(id);
    setSelection(ids.slice(Math.min(from, to), Math.max(from, to) + 1), id, start);
  }

  // The visible ids are distinct and all in the list, so they are the selection as they come.
  function selectAllVisible(): void {
    const ids = sources.visibleMedia().map((item) => item.id);
    if (ids.length === 0) clearSelection();
    else setSelection(ids, ids[0]!, ids[0]!);
  }

  function activateCard(event: ModifierEvent, item: { id: string }, index: number): void {
    if (event.shiftKey) selectRange(item.id, index);
    else if (event.ctrlKey || event.metaKey || sources.selectedIdSet().has(item.id)) toggleSelected(item.id);
    else selectOnly(item.id);
  }

  function setContextMenuItem(item: { id: string }): void {
    state.contextMenuMediaId = item.id;
  }

  function openContextMenu(item: { id: string }): void {
    setContextMenuItem(item);
    state.mediaActionsOpen = false;
    if (!sources.selectedIdSet().has(item.id)) selectOnly(item.id);
  }

  function inMultiSelection(item: { id: string }): boolean {
    return state.selectedMediaIds.length > 1 && sources.selectedIdSet().has(item.id);
  }

  function clearSelectionOnBackground(event: Event): void {
    if (state.selectedMediaIds.length === 0) return;
    const target = event.target;
    const preserved = target instanceof Element && target.closest(`[${selectionPreserveAttribute}]`) !== null;
    if (!preserved) clearSelection();
  }

  function followItemStatus(item: { sync_status: string }): void {
    if (state.currentView === "trash" && item.sync_status !== "trashed") state.currentView = "library";
    if (state.statusFilter !== "all" && state.statusFilter !== item.sync_status) state.statusFilter = item.sync_status;
  }

  function pruneSelection(): void {
    const existing = sources.mediaIdSet();
    const kept = state.selectedMediaIds.filter((id) => existing.has(id));
    if (kept.length === 0) return clearSelection();
    const focus = existing.has(state.focusedMediaId) && kept.includes(state.focusedMediaId) ? state.focusedMediaId : kept[0]!;
    const anchor = existing.has(state.selectionAnchorId) ? state.selectionAnchorId : focus;
    setSelection(kept, focus, anchor);
  }

  function pruneSelectionToVisible(): void {
    const visible = new Set(sources.visibleMedia().map((item) => item.id));
    const kept = state.selectedMediaIds.filter((id) => visible.has(id));
    if (kept.length === 0) return clearSelection();
    selectItems(kept, visible.has(state.focusedMediaId) && kept.includes(state.focusedMediaId) ? state.focusedMediaId : kept[0]);
  }

  return {
    selectOnly,
    selectItems,
    clearSelection,
    toggleSelected,
    selectRange,
    selectAllVisible,
    activateCard,
    setContextMenuItem,
    openContextMenu,
    inMultiSelection,
    clearSelectionOnBackground,
    followItemStatus,
    pruneSelection,
    pruneSelectionToVisible,
  };
}

// The grid's list of the state's media (`visibleMedia`): the view, status filter and search
// applied. Lazy: computed only when read.
export function visibleMediaOf(app: SelectionHost): ComputedRef<MediaItem[]> {
  return computed(() =>
    filterMedia(app.mediaItems, {
      view: app.currentView,
      statusFilter: app.statusFilter,
      query: app.mediaSearchQuery,
      localRoot: app.selectedSite?.local_root,
    }),
  );
}

// The selection operations on the interface state, over the grid's list.
export function useMediaSelection(
  app: SelectionHost,
  visibleMedia: ComputedRef<MediaItem[]> = visibleMediaOf(app),
): Selection & { visibleMedia: ComputedRef<MediaItem[]> } {
  const selection = createSelection(app, {
    mediaIdSet: () => app.mediaIdSet,
    selectedIdSet: () => app.selectedIdSet,
    visibleMedia: () => visibleMedia.value,
  });
  return { ...selection, visibleMedia };
}
