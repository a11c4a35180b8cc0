import { describe, expect, it, vi } from "vitest";
import { mediaItem } from "@/test/fixtures";
import type { MediaItem } from "@/state/records";
import type { MediaActions } from "@/state/types";
import { cardMenuRows, detailMenuEntries, detailTabButtons, selectionEntries, type EntryState, type MenuRow } from "./media-entries";
import { cardMetaClass, cardTitleClass, gridColumns, gridColumnsLabel, zoomIndex } from "./grid-layout";

const actions = new Proxy({} as Record<string, unknown>, {
  get: (target, name: string) => (target[name] ??= vi.fn()),
}) as unknown as MediaActions & Record<string, ReturnType<typeof vi.fn>>;

function state(fields: Partial<EntryState> = {}): EntryState {
  return {
    isBusy: false,
    selectedRestorableCount: 0,
    selectedPermanentDeleteCount: 0,
    selectedTrashableCount: 0,
    selectedDeletedOnRemoteCount: 0,
    chooseReplacement: vi.fn(),
    replaceDetailItem: vi.fn(),
    ...fields,
  };
}

// "Label" for an enabled entry, "(Label)" for a disabled one, "--" for a separator.
const shown = (rows: MenuRow[]) => rows.map((row) => (row.kind === "separator" ? "--" : row.disabled ? `(${row.label})` : row.label));

const linkedSynced = mediaItem({ id: "a", wp_attachment_id: 4, local_path: "/s/a.jpg", remote_url: "https://x/a.jpg" });
const localOnly = mediaItem({ id: "b", sync_status: "pending_upload", local_path: "/s/b.jpg" });
const trashedLinked = { ...linkedSynced, sync_status: "trashed" };
const trashedUnlinked = mediaItem({ id: "c", sync_status: "trashed" });
const deletedInWordPress = mediaItem({ id: "d", sync_status: "deleted_on_remote", local_path: "/s/d.jpg" });
const accepted = { ...linkedSynced, sync_status: "ignored", ignored_status: "pending_replace" };
const remoteWithoutUrl = mediaItem({ id: "e", wp_attachment_id: 5, sync_status: "pending_download" });

describe("card context menu", () => {
  it.each([
    ["linked and synced", linkedSynced, ["Show in Folder", "Open URL", "--", "Replace File", "Download", "Move to Trash"]],
    ["local only", localOnly, ["Show in Folder", "(Open URL)", "--", "Accept Difference", "--", "Upload", "(Download)", "(Move to Trash)"]],
    ["trashed with attachment", trashedLinked, ["Show in Folder", "Open URL", "--", "Restore", "Delete Permanently"]],
    ["trashed without attachment", trashedUnlinked, ["(Show in Folder)", "(Open URL)"]],
    ["deleted in WordPress", deletedInWordPress, ["Show in Folder", "(Open URL)", "--", "Accept Difference", "--", "Delete Local Copy", "Upload Again"]],
    ["accepted", accepted, ["Show in Folder", "Open URL", "--", "Resume Tracking", "--", "Replace File", "Download", "Move to Trash"]],
    ["remote only without URL", remoteWithoutUrl, ["(Show in Folder)", "(Open URL)", "--", "Accept Difference", "--", "Replace File", "(Download)", "Move to Trash"]],
  ] as [string, MediaItem, string[]][])("%s", (_name, item, expected) => {
    expect(shown(cardMenuRows(item, state(), actions))).toEqual(expected);
  });

  it("disables every command while busy but keeps opening files", () => {
    const rows = shown(cardMenuRows(linkedSynced, state({ isBusy: true }), actions));
    expect(rows).toEqual(["Show in Folder", "Open URL", "--", "(Replace File)", "(Download)", "(Move to Trash)"]);
  });

  it("runs the flow on its item", () => {
    const rows = cardMenuRows(linkedSynced, state(), actions);
    const trash = rows.find((row) => row.kind === "entry" && row.label === "Move to Trash");
    (trash as { run: () => unknown }).run();
    expect(actions.trashItem).toHaveBeenCalledWith(linkedSynced);
  });
});

describe("details panel", () => {
  it.each([
    ["linked and synced", linkedSynced, ["Replace File", "Download", "Move to Trash"], ["Replace File...", "Download", "Move to Trash..."]],
    ["local only", localOnly, ["Accept Difference", "(Replace File)", "(Download)", "(Move to Trash)"], ["Accept Difference", "(Replace File...)", "Download", "(Move to Trash...)"]],
    ["trashed with attachment", trashedLinked, ["Restore", "Delete Permanently"], ["Restore", "Delete Permanently..."]],
    ["trashed without attachment", trashedUnlinked, [], ["(Restore)", "(Delete Permanently...)"]],
    ["deleted in WordPress", deletedInWordPress, ["Delete Local Copy", "Upload Again", "Accept Difference"], ["Accept Difference", "Delete Local Copy...", "Upload Again"]],
    ["accepted", accepted, ["Resume Tracking", "Replace File", "Download", "Move to Trash"], ["Resume Tracking", "Replace File...", "Download", "Move to Trash..."]],
    ["remote only without URL", remoteWithoutUrl, ["Accept Difference", "Replace File", "(Download)", "Move to Trash"], ["Accept Difference", "Replace File...", "Download", "Move to Trash..."]],
  ] as [string, MediaItem, string[], string[]][])("menu and tab for %s", (_name, item, menu, tab) => {
    expect(shown(detailMenuEntries(item, state(), actions))).toEqual(menu);
    expect(shown(detailTabButtons(item, state(), actions))).toEqual(tab);
  });
});

describe("selection entries", () => {
  it.each([
    ["context-menu", ["Restore Selected", "Delete Permanently", "Move Selected to Trash", "Delete Local Copies"]],
    ["section", ["Restore Selected", "Delete Permanently...", "Move Selected to Trash...", "Delete Local Copies..."]],
  ] as const)("in the %s", (place, labels) => {
    const all = state({ selectedRestorableCount: 1, selectedPermanentDeleteCount: 1, selectedTrashableCount: 2, selectedDeletedOnRemoteCount: 1 });
    expect(selectionEntries(place, all, actions).map((e) => e.label)).toEqual(labels);
  });

  it("shows only entries whose count is above 0, and the menu's close the menu first", () => {
    const entries = selectionEntries("actions-menu", state({ selectedTrashableCount: 3 }), actions);
    expect(entries.map((e) => e.label)).toEqual(["Move Selected to Trash"]);
    entries[0]!.run();
    expect(actions.trashSelectedFromMenu).toHaveBeenCalled();
    expect(selectionEntries("section", state(), actions)).toEqual([]);
  });
});

describe("grid layout", () => {
  it.each([
    [[0], 6, "text-xs", "text-xs"],
    [[1], 5, "text-xs", "text-xs"],
    [[2], 4, "text-sm", "text-xs"],
    [[3], 3, "text-base", "text-sm"],
    [[4], 2, "text-base", "text-sm"],
    [[], 4, "text-sm", "text-xs"],
    [[9], 4, "text-base", "text-sm"],
  ])("zoom %j shows %s columns", (level, columns, title, meta) => {
    const zoom = zoomIndex(level);
    expect(gridColumns(zoom)).toBe(columns);
    expect(gridColumnsLabel(gridColumns(zoom))).toBe(`${columns} columns`);
    expect([cardTitleClass(zoom), cardMetaClass(zoom)]).toEqual([title, meta]);
  });
});
