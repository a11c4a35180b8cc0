import { describe, expect, it } from "vitest";
import { indexList, noSelection } from "./id-selection";
import { createSelection, type SelectionState } from "./selection";

// A selection over the list A..F of which `visible` shows some, in the grid's order.
function fixture(options: { items?: string[]; visible?: string[] } = {}) {
  const items = options.items ?? ["A", "B", "C", "D", "E", "F"];
  const lists = { items, visible: options.visible ?? items };
  const state: SelectionState = {
    mediaSelection: noSelection,
    focusedMediaId: "",
    selectionAnchorId: "",
    contextMenuMediaId: "",
    mediaActionsOpen: true,
    currentView: "library",
    statusFilter: "all",
  };
  const selection = createSelection(state, {
    mediaIdSet: () => new Set(lists.items),
    visibleList: () => indexList(lists.visible.map((id) => ({ id }))),
  });
  const snapshot = () => ({
    ids: state.mediaSelection.ids().join(""),
    focus: state.focusedMediaId,
    anchor: state.selectionAnchorId,
  });
  return { state, selection, lists, snapshot };
}

const plain = { shiftKey: false, ctrlKey: false, metaKey: false };
const shift = { ...plain, shiftKey: true };
const cmd = { ...plain, metaKey: true };
const ctrl = { ...plain, ctrlKey: true };

describe("pointer and keys", () => {
  it("selects a range from the anchor, replacing the previous range", () => {
    const { selection, snapshot } = fixture();
    selection.activateCard(plain, { id: "A" }, 0);
    selection.activateCard(shift, { id: "D" }, 3);
    expect(snapshot()).toEqual({ ids: "ABCD", focus: "D", anchor: "A" });
    selection.activateCard(shift, { id: "B" }, 1);
    expect(snapshot()).toEqual({ ids: "AB", focus: "B", anchor: "A" });
  });

  it("takes a range backwards in the grid's order", () => {
    const { selection, snapshot } = fixture();
    selection.selectOnly("E");
    selection.activateCard(shift, { id: "B" }, 1);
    expect(snapshot()).toEqual({ ids: "BCDE", focus: "B", anchor: "E" });
  });

  it("toggles in click order and refocuses on the last remaining id", () => {
    const { selection, snapshot } = fixture();
    selection.activateCard(plain, { id: "C" }, 2);
    selection.activateCard(cmd, { id: "A" }, 0);
    selection.activateCard(ctrl, { id: "E" }, 4);
    expect(snapshot()).toEqual({ ids: "CAE", focus: "E", anchor: "E" });
    selection.activateCard(cmd, { id: "E" }, 4);
    expect(snapshot()).toEqual({ ids: "CA", focus: "A", anchor: "A" });
    selection.activateCard(cmd, { id: "C" }, 2);
    expect(snapshot()).toEqual({ ids: "A", focus: "A", anchor: "A" });
  });

  it("a plain click on a selected card takes it out; on the only one it clears", () => {
    const { selection, snapshot } = fixture();
    selection.selectItems(["A", "B", "C"]);
    selection.activateCard(plain, { id: "B" }, 1);
    expect(snapshot()).toEqual({ ids: "AC", focus: "A", anchor: "A" });
    selection.selectOnly("D");
    selection.activateCard(plain, { id: "D" }, 3);
    expect(snapshot()).toEqual({ ids: "", focus: "", anchor: "" });
  });

  it.each([
    ["anchor visible", ["A", "B", "C", "D"], "ABC"],
    ["anchor hidden, focus visible", ["B", "C", "D"], "BC"],
    ["anchor and focus hidden", ["C", "D"], "C"],
  ])("a Shift-click with %s", (_case, visible, expected) => {
    const { selection, state, lists, snapshot } = fixture();
    selection.selectOnly("A");
    selection.toggleSelected("B");
    state.selectionAnchorId = "A";
    lists.visible = visible;
    selection.activateCard(shift, { id: "C" }, visible.indexOf("C"));
    expect(snapshot().ids).toBe(expected);
    expect(state.focusedMediaId).toBe("C");
  });

  it("selects every visible card and focuses the first; hidden ones stay out", () => {
    const { selection, lists, snapshot } = fixture();
    lists.visible = ["E", "B", "D"];
    selection.selectOnly("A");
    selection.selectAllVisible();
    expect(snapshot()).toEqual({ ids: "EBD", focus: "E", anchor: "E" });
  });
});

describe("context menu", () => {
  it("right-clicking an unselected card selects it alone and closes the actions popover", () => {
    const { selection, state, snapshot } = fixture();
    selection.selectItems(["A", "B", "C"]);
    selection.openContextMenu({ id: "E" });
    expect(snapshot()).toEqual({ ids: "E", focus: "E", anchor: "E" });
    expect(state.contextMenuMediaId).toBe("E");
    expect(state.mediaActionsOpen).toBe(false);
    expect(selection.inMultiSelection({ id: "E" })).toBe(false);
  });

  it("right-clicking inside a multi-selection keeps it", () => {
    const { selection, snapshot } = fixture();
    selection.selectItems(["A", "B", "C"]);
    selection.openContextMenu({ id: "B" });
    expect(snapshot().ids).toBe("ABC");
    expect(selection.inMultiSelection({ id: "B" })).toBe(true);
    expect(selection.inMultiSelection({ id: "D" })).toBe(false);
  });
});

describe("background clicks", () => {
  function click(html: string, selector: string) {
    document.body.innerHTML = html;
    return { target: document.querySelector(selector) } as unknown as Event;
  }

  it.each([
    ["the gap between cards", '<div id="grid"><div data-media-selection-preserve><span id="t"></span></div></div>', "#grid", true],
    ["a card's inner element", '<div data-media-selection-preserve><span id="t"></span></div>', "#t", false],
    ["the search box in the toolbar", '<div data-media-selection-preserve><input id="q"></div>', "#q", false],
  ])("on %s clears: %s", (_case, html, selector, clears) => {
    const { selection, snapshot } = fixture();
    selection.selectItems(["A", "B"]);
    selection.clearSelectionOnBackground(click(html, selector));
    expect(snapshot().ids).toBe(clears ? "" : "AB");
  });
});

describe("explicit selections", () => {
  it("keeps only existing ids, once each, and focuses the requested one when kept", () => {
    const { selection, snapshot } = fixture({ visible: ["A"] });
    selection.selectItems(["X", "C", "B", "C"], "B");
    expect(snapshot()).toEqual({ ids: "CB", focus: "B", anchor: "B" });
    selection.selectItems(["X", "D"], "X");
    expect(snapshot()).toEqual({ ids: "D", focus: "D", anchor: "D" });
    selection.selectItems(["X"]);
    expect(snapshot()).toEqual({ ids: "", focus: "", anchor: "" });
  });

  it("an empty id clears", () => {
    const { selection, snapshot } = fixture();
    selection.selectOnly("A");
    selection.selectOnly("");
    expect(snapshot()).toEqual({ ids: "", focus: "", anchor: "" });
  });
});

describe("keeping the selection consistent", () => {
  it("after a refresh keeps the survivors and refocuses when the focus left", () => {
    const { selection, lists, snapshot } = fixture();
    selection.selectItems(["B", "C", "D"], "C");
    lists.items = ["A", "B", "D", "E"];
    selection.pruneSelection();
    expect(snapshot()).toEqual({ ids: "BD", focus: "B", anchor: "B" });
  });

  it("after a refresh keeps focus and anchor that survived", () => {
    const { selection, lists, snapshot } = fixture();
    selection.selectOnly("B");
    selection.selectRange("D", 3);
    lists.items = ["B", "D"];
    selection.pruneSelection();
    expect(snapshot()).toEqual({ ids: "BD", focus: "D", anchor: "B" });
    lists.items = [];
    selection.pruneSelection();
    expect(snapshot()).toEqual({ ids: "", focus: "", anchor: "" });
  });

  it("a search hides items without deselecting them", () => {
    const { selection, lists, snapshot } = fixture();
    selection.selectItems(["A", "B", "C"]);
    lists.visible = ["A"];
    selection.pruneSelection();
    expect(snapshot().ids).toBe("ABC");
  });

  it("after an action keeps the visible selected ids, the visible focus first", () => {
    const { selection, lists, snapshot } = fixture();
    selection.selectItems(["A", "B", "C"], "B");
    lists.visible = ["B", "C", "D"];
    selection.pruneSelectionToVisible();
    expect(snapshot()).toEqual({ ids: "BC", focus: "B", anchor: "B" });
    lists.visible = ["C", "D"];
    selection.pruneSelectionToVisible();
    expect(snapshot()).toEqual({ ids: "C", focus: "C", anchor: "C" });
    lists.visible = ["D"];
    selection.pruneSelectionToVisible();
    expect(snapshot()).toEqual({ ids: "", focus: "", anchor: "" });
  });
});

describe("following an item's status", () => {
  it.each([
    ["library", "pending_upload", "ignored", "library", "ignored"],
    ["library", "all", "ignored", "library", "all"],
    ["library", "ignored", "ignored", "library", "ignored"],
    ["trash", "all", "pending_upload", "library", "all"],
    ["trash", "all", "trashed", "trash", "all"],
  ])("in %s filtered by %s, an item now %s", (view, filter, status, expectedView, expectedFilter) => {
    const { selection, state } = fixture();
    state.currentView = view;
    state.statusFilter = filter;
    selection.selectItems(["A", "B"]);
    selection.followItemStatus({ sync_status: status });
    expect([state.currentView, state.statusFilter]).toEqual([expectedView, expectedFilter]);
    expect(state.mediaSelection.ids()).toEqual(["A", "B"]);
  });
});

describe("select all with exceptions", () => {
  it("deselecting takes ids out in place; selecting one again puts it last", () => {
    const { selection, snapshot } = fixture();
    selection.selectAllVisible();
    selection.activateCard(cmd, { id: "C" }, 2);
    selection.activateCard(plain, { id: "A" }, 0);
    expect(snapshot()).toEqual({ ids: "BDEF", focus: "F", anchor: "F" });
    selection.activateCard(cmd, { id: "C" }, 2);
    expect(snapshot()).toEqual({ ids: "BDEFC", focus: "C", anchor: "C" });
    selection.activateCard(cmd, { id: "C" }, 2);
    expect(snapshot()).toEqual({ ids: "BDEF", focus: "F", anchor: "F" });
  });

  it("a filter change keeps every item selected; a Shift-click then takes a range of what is shown", () => {
    const { selection, lists, snapshot } = fixture();
    selection.selectAllVisible();
    lists.visible = ["B", "D", "F"];
    selection.pruneSelection();
    expect(snapshot()).toEqual({ ids: "ABCDEF", focus: "A", anchor: "A" });
    selection.activateCard(cmd, { id: "D" }, 1);
    expect(snapshot().ids).toBe("ABCEF");
    selection.activateCard(shift, { id: "F" }, 2);
    expect(snapshot()).toEqual({ ids: "F", focus: "F", anchor: "F" });
    selection.selectAllVisible();
    selection.activateCard(shift, { id: "D" }, 1);
    expect(snapshot()).toEqual({ ids: "BD", focus: "D", anchor: "B" });
  });

  it("keeps its order when items leave the list, and keeps only the shown ones after an action", () => {
    const { selection, lists, snapshot } = fixture();
    selection.selectAllVisible();
    selection.toggleSelected("B");
    selection.toggleSelected("B");
    lists.items = ["B", "C", "E", "F"];
    selection.pruneSelection();
    expect(snapshot()).toEqual({ ids: "CEFB", focus: "B", anchor: "B" });
    lists.visible = ["F", "E", "A"];
    selection.pruneSelectionToVisible();
    expect(snapshot()).toEqual({ ids: "EF", focus: "E", anchor: "E" });
  });
});
