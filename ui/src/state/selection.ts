// The media selection: which items are selected, which one is focused, where a Shift range
// starts, and how the selection follows the list when items change or leave it.

import { computed, type ComputedRef } from "vue";
import type { MediaItem, SiteRecord } from "@/state/records";
import { ListedIds, noSelection, sameSelection, SpanOfList, type IdSelection, type IndexedList } from "./id-selection";
import { filterMedia } from "./media-filter";
import { indexMediaList, type MediaListIndex } from "./selection-figures";

// The entries of the interface state that the selection reads and changes. `mediaSelection` is
// the selected ids as a value (see id-selection.ts); `selectedMediaIds` is its list form.
export interface SelectionState {
  mediaSelection: IdSelection;
  focusedMediaId: string;
  selectionAnchorId: string;
  contextMenuMediaId: string;
  mediaActionsOpen: boolean;
  currentView: string;
  statusFilter: string;
}

// The derived values it reads: ids of the whole list, and the grid's visible items in their
// order with their positions.
export interface SelectionSources {
  mediaIdSet: () => ReadonlySet<string>;
  visibleList: () => IndexedList;
}

// The state the grid's list and the selection operations are built over: the selection's own
// entries, the list with its view, filter and search, and the derived id set.
export interface SelectionHost extends SelectionState {
  mediaItems: MediaItem[];
  mediaSearchQuery: string;
  selectedSite: Pick<SiteRecord, "local_root"> | null;
  mediaIdSet: ReadonlySet<string>;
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

export function createSelection(state: SelectionState, sources: SelectionSources): Selection {
  // An unchanged selection is left as it is, so a list reload or a prune that removes nothing
  // recomputes nothing that depends on it.
  function setSelection(selection: IdSelection, focus: string, anchor: string): void {
    if (!sameSelection(state.mediaSelection, selection)) state.mediaSelection = selection;
    state.focusedMediaId = focus;
    state.selectionAnchorId = anchor;
  }

  function clearSelection(): void {
    setSelection(noSelection, "", "");
  }

  function selectOnly(id: string): void {
    if (!id) clearSelection();
    else setSelection(new ListedIds([id]), id, id);
  }

  function selectItems(ids: readonly string[], focusId?: string): void {
    const existing = sources.mediaIdSet();
    const kept = [...new Set(ids)].filter((id) => existing.has(id));
    const wanted = focusId ?? ids[0] ?? "";
    const focus = kept.includes(wanted) ? wanted : (kept[0] ?? "");
    setSelection(new ListedIds(kept), focus, focus);
  }

  function toggleSelected(id: string): void {
    const selected = state.mediaSelection;
    if (selected.has(id)) {
      const rest = selected.without(id);
      if (rest.size === 0) return clearSelection();
      const focus = rest.has(state.focusedMediaId) ? state.focusedMediaId : rest.last();
      setSelection(rest, focus, focus);
    } else {
      setSelection(selected.with(id), id, id);
    }
  }

  // A range is a stretch of the grid's list, however long: held as its two ends.
  function selectRange(id: string, index: number): void {
    const list = sources.visibleList();
    const start = [state.selectionAnchorId, state.focusedMediaId].find((candidate) => candidate && list.position.has(candidate)) ?? id;
    const from = list.position.get(start);
    const to = list.items[index]?.id === id ? index : list.position.get(id);
    if (from === undefined || to === undefined) return selectOnly(id);
    setSelection(new SpanOfList(list, Math.min(from, to), Math.max(from, to)), id, start);
  }

  // The whole grid's list, in its order, held as the list itself: no id is copied.
  function selectAllVisible(): void {
    const list = sources.visibleList();
    if (list.items.length === 0) return clearSelection();
    const first = list.items[0]!.id;
    setSelection(new SpanOfList(list, 0, list.items.length - 1), first, first);
  }

  function activateCard(event: ModifierEvent, item: { id: string }, index: number): void {
    if (event.shiftKey) selectRange(item.id, index);
    else if (event.ctrlKey || event.metaKey || state.mediaSelection.has(item.id)) toggleSelected(item.id);
    else selectOnly(item.id);
  }

  function setContextMenuItem(item: { id: string }): void {
    state.contextMenuMediaId = item.id;
  }

  function openContextMenu(item: { id: string }): void {
    setContextMenuItem(item);
    state.mediaActionsOpen = false;
    if (!state.mediaSelection.has(item.id)) selectOnly(item.id);
  }

  function inMultiSelection(item: { id: string }): boolean {
    return state.mediaSelection.size > 1 && state.mediaSelection.has(item.id);
  }

  function clearSelectionOnBackground(event: Event): void {
    if (state.mediaSelection.size === 0) return;
    const target = event.target;
    const preserved = target instanceof Element && target.closest(`[${selectionPreserveAttribute}]`) !== null;
    if (!preserved) clearSelection();
  }

  function followItemStatus(item: { sync_status: string }): void {
    if (state.currentView === "trash" && item.sync_status !== "trashed") state.currentView = "library";
    if (state.statusFilter !== "all" && state.statusFilter !== item.sync_status) state.statusFilter = item.sync_status;
  }

  // The selection last kept against a list of ids: pruning it again against the same list finds
  // nothing to remove (every pulse prunes, most change nothing).
  let pruned: { against: ReadonlySet<string>; selection: IdSelection } | null = null;

  function pruneSelection(): void {
    const existing = sources.mediaIdSet();
    const current = state.mediaSelection;
    const unchanged = pruned !== null && pruned.against === existing && pruned.selection === current;
    const kept = unchanged ? current : current.keep((id) => existing.has(id));
    pruned = { against: existing, selection: kept };
    if (kept.size === 0) return clearSelection();
    const focus = existing.has(state.focusedMediaId) && kept.has(state.focusedMediaId) ? state.focusedMediaId : kept.first();
    const anchor = existing.has(state.selectionAnchorId) ? state.selectionAnchorId : focus;
    setSelection(kept, focus, anchor);
  }

  // The visible ids are all in the list and distinct, so keeping them is `selectItems` of them.
  function pruneSelectionToVisible(): void {
    const visible = sources.visibleList().position;
    const kept = state.mediaSelection.keep((id) => visible.has(id));
    if (kept.size === 0) return clearSelection();
    const focus = visible.has(state.focusedMediaId) && kept.has(state.focusedMediaId) ? state.focusedMediaId : kept.first();
    setSelection(kept, focus, focus);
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
// applied, indexed and tallied in the same pass. Lazy: computed only when read.
export function visibleListOf(app: SelectionHost): ComputedRef<MediaListIndex> {
  return computed(() => {
    const source = app.mediaItems;
    const items = filterMedia(source, {
      view: app.currentView,
      statusFilter: app.statusFilter,
      query: app.mediaSearchQuery,
      localRoot: app.selectedSite?.local_root,
    });
    return indexMediaList(items, source);
  });
}

// The selection operations on the interface state, over the grid's list.
export function useMediaSelection(
  app: SelectionHost,
  visibleList: ComputedRef<MediaListIndex> = visibleListOf(app),
): Selection & { visibleList: ComputedRef<MediaListIndex>; visibleMedia: ComputedRef<readonly MediaItem[]> } {
  const selection = createSelection(app, {
    mediaIdSet: () => app.mediaIdSet,
    visibleList: () => visibleList.value,
  });
  return { ...selection, visibleList, visibleMedia: computed(() => visibleList.value.items) };
}
