import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flushPromises, mount, type VueWrapper } from "@vue/test-utils";
import { nextTick } from "vue";
import { toast } from "vue-sonner";
import { appStateKey, createAppState, type AppState } from "@/app-state";
import type { MediaItem, SyncEvent } from "@/state/records";
import { installFakeBridge, type CommandHandler } from "@/test/fake-bridge";
import { eventPage, mediaItem, site } from "@/test/fixtures";
import DetailsPanel from "./DetailsPanel.vue";

vi.mock("vue-sonner", () => ({ toast: { error: vi.fn(), warning: vi.fn(), success: vi.fn() } }));

let wrapper: VueWrapper | undefined;
beforeEach(() => {
  vi.mocked(toast.error).mockClear();
  vi.mocked(toast.success).mockClear();
});
afterEach(() => {
  wrapper?.unmount();
  wrapper = undefined;
  document.body.innerHTML = "";
});

const linked = (id: string, fields: Partial<MediaItem> = {}) =>
  mediaItem({ id, wp_attachment_id: 40, remote_url: `https://x.example/${id}.jpg`, filesize: 1024, ...fields });

function mountPanel(items: MediaItem[], selected: string[], setUp: (app: AppState) => void = () => undefined) {
  const app = createAppState();
  app.sites = [site("site-1")];
  app.selectedSiteId = "site-1";
  app.mediaItems = items;
  app.selectedMediaIds = selected;
  app.focusedMediaId = selected[0] ?? "";
  setUp(app);
  wrapper = mount(DetailsPanel, { global: { provide: { [appStateKey as symbol]: app } }, attachTo: document.body });
  const gear = () => wrapper!.get('button[aria-label="Media actions"]');
  // The value cell beside a label of the "Details" tab.
  const field = (label: string) => {
    const terms = wrapper!.findAll("dt");
    const term = terms.find((dt) => dt.text() === label);
    return term?.element.nextElementSibling?.textContent?.trim();
  };
  return { app, wrapper, gear, field };
}

describe("what the body shows", () => {
  it("summarises two items, shows one item's details, and a placeholder with the gear disabled", async () => {
    const { app, wrapper, gear } = mountPanel([linked("a"), mediaItem({ id: "b", sync_status: "pending_upload" })], ["a", "b"]);
    expect(wrapper.text()).toContain("2 files selected");
    expect(wrapper.text()).toContain("1 WordPress attachment");
    expect(wrapper.text()).not.toContain("1 WordPress attachments");
    expect(wrapper.text()).toMatch(/Local-only\s*1/);
    expect(wrapper.text()).toContain("Other local-only files are skipped");
    app.selectedMediaIds = ["a"];
    await nextTick();
    expect(wrapper.find("h2").text()).toBe("a.jpg");
    app.clearSelection();
    await nextTick();
    expect(wrapper.text()).toContain("Select a media item");
    expect(gear().attributes("disabled")).toBeDefined();
  });

  it("lists six of seven selected files and counts the rest", () => {
    const items = ["a", "b", "c", "d", "e", "f", "g"].map((id) => linked(id));
    const { wrapper } = mountPanel(items, items.map((item) => item.id));
    expect(wrapper.text()).toContain("7 files selected");
    expect(wrapper.text()).toContain("+ 1 more selected");
    expect(wrapper.text()).toContain("f.jpg");
    expect(wrapper.text()).not.toContain("g.jpg");
    expect(wrapper.text()).toContain("7 Synced");
    expect(wrapper.text()).toContain("Move Selected to Trash...");
  });

  it("keeps the summary, hidden, while one item or none is selected, and shows the next multi-selection's figures in it", async () => {
    const items = [linked("a"), linked("b"), mediaItem({ id: "c", sync_status: "pending_upload", filename: "c.png" })];
    const { app, wrapper } = mountPanel(items, ["a", "b"]);
    const summary = () => wrapper.get('[data-testid="summary-area"]');
    const itemArea = () => wrapper.get('[data-testid="item-area"]');
    const heading = summary().get("h2").element;
    const hidden = (area: ReturnType<typeof summary>) => area.classes().includes("invisible");
    expect([hidden(summary()), hidden(itemArea())]).toEqual([false, true]);
    expect(heading.textContent).toBe("2 files selected");
    app.selectedMediaIds = ["a"];
    await nextTick();
    expect([hidden(summary()), hidden(itemArea())]).toEqual([true, false]);
    expect(itemArea().get("h2").text()).toBe("a.jpg");
    app.clearSelection();
    await nextTick();
    expect(itemArea().text()).toContain("Select a media item");
    app.selectedMediaIds = ["b", "c"];
    await nextTick();
    expect([hidden(summary()), hidden(itemArea())]).toEqual([false, true]);
    expect(summary().get("h2").element).toBe(heading);
    expect(heading.textContent).toBe("2 files selected");
    expect(summary().text()).toContain("c.png");
    expect(summary().text()).not.toContain("a.jpg");
    expect(summary().text()).toMatch(/Local-only\s*1/);
    expect(summary().text()).toContain("1 WordPress attachment");
  });

  it("shows the fields of an item that is not uploaded", () => {
    const item = mediaItem({ id: "a", sync_status: "pending_upload", width: 0, height: 300, mime_type: null, filesize: null });
    const { field, wrapper } = mountPanel([item], ["a"]);
    expect(field("Attachment ID")).toBe("Not uploaded");
    expect(field("URL")).toBe("Not uploaded");
    expect(field("Uploaded")).toBe("Not uploaded");
    expect(field("Dimensions")).toBe("Unknown");
    expect(field("Type")).toBe("Unknown");
    expect(field("Size")).toBe("0 B");
    expect(field("Status")).toBe("Local only");
    expect(wrapper.findAll("dd button")[0]!.attributes("disabled")).toBeDefined();
  });

  it("shows the fields of an uploaded item", () => {
    const item = linked("a", { width: 640, height: 480, remote_modified_at: "2026-02-03T04:05:06Z", remote_path: "2026/02/a.jpg" });
    const { field } = mountPanel([item], ["a"]);
    expect(field("Attachment ID")).toBe("40");
    expect(field("Dimensions")).toBe("640 x 480");
    expect(field("Uploaded")).toBe("2026-02-03T04:05:06Z");
    expect(field("Local path")).toBe("2026/02/a.jpg");
    expect(field("Size")).toBe("1.0 KB");
  });

  it("places the deleted-in-WordPress notice among the item's buttons", () => {
    const item = mediaItem({ id: "a", sync_status: "deleted_on_remote" });
    const { wrapper } = mountPanel([item], ["a"]);
    const text = wrapper.text();
    const order = ["Accept Difference", "Deleted in WordPress", "This attachment was permanently deleted", "Delete Local Copy...", "Upload Again"];
    const positions = order.map((part) => text.lastIndexOf(part));
    expect(positions.every((position) => position >= 0)).toBe(true);
    expect([...positions].sort((a, b) => a - b)).toEqual(positions);
  });
});

describe("metadata", () => {
  function mountMeta(item: MediaItem, handlers: Record<string, CommandHandler> = {}) {
    const bridge = installFakeBridge({ list_events: () => eventPage(), ...handlers });
    const view = mountPanel([item], [item.id], (app) => (app.detailsTab = "meta"));
    const save = () => view.wrapper.get('button[type="submit"]');
    return { ...view, bridge, save };
  }

  it.each([
    ["without an attachment", mediaItem({ id: "a" })],
    ["in the trash", linked("a", { sync_status: "trashed" })],
  ])("cannot be saved for an item %s", (_case, item) => {
    const { save } = mountMeta(item);
    expect(save().attributes("disabled")).toBeDefined();
  });

  it("Enter in the alt text saves, and the form then holds the returned metadata", async () => {
    const { app, wrapper, bridge } = mountMeta(linked("a", { alt_text: "old" }), {
      update_metadata: (args) => ({ ...app.mediaById.get("a")!, ...(args.metadata as object), caption: "trimmed by WordPress" }),
    });
    expect((wrapper.get("#alt-text").element as HTMLInputElement).value).toBe("old");
    await wrapper.get("#alt-text").setValue("A tabby cat");
    await wrapper.get("form").trigger("submit");
    await flushPromises();
    expect(bridge.callsOf("update_metadata")).toEqual([
      { siteId: "site-1", mediaItemId: "a", metadata: { alt_text: "A tabby cat", caption: "", description: "" } },
    ]);
    expect(toast.success).toHaveBeenCalledWith("Metadata saved");
    expect(app.metadataForm).toEqual({ alt_text: "A tabby cat", caption: "trimmed by WordPress", description: "" });
    expect(app.mediaItems[0]!.alt_text).toBe("A tabby cat");
    expect(bridge.callsOf("list_events")).toHaveLength(1);
  });

  it("a failed save shows the message and keeps the typed text", async () => {
    const { app, wrapper } = mountMeta(linked("a"), {
      update_metadata: () => {
        throw "WordPress refused the change.";
      },
    });
    await wrapper.get("#caption").setValue("typed");
    await wrapper.get("form").trigger("submit");
    await flushPromises();
    expect(toast.error).toHaveBeenCalledWith("Action failed", { description: "WordPress refused the change." });
    expect(app.metadataForm.caption).toBe("typed");
  });

  it("keeps unsaved edits across a refresh of the same item, and refills for another item", async () => {
    const { app, wrapper } = mountMeta(linked("a", { caption: "stored" }));
    await wrapper.get("#caption").setValue("half-typed");
    app.mediaItems = [linked("a", { caption: "stored", updated_at: "2026-05-01T00:00:00Z" }), linked("b", { caption: "b's" })];
    await nextTick();
    expect(app.metadataForm.caption).toBe("half-typed");
    app.selectOnly("b");
    await nextTick();
    expect(app.metadataForm.caption).toBe("b's");
    app.mediaItems = [linked("a"), linked("b", { caption: "changed in WordPress" })];
    await nextTick();
    expect(app.metadataForm.caption).toBe("changed in WordPress");
    app.clearSelection();
    await nextTick();
    expect(app.metadataForm).toEqual({ alt_text: "", caption: "", description: "" });
  });
});

describe("recent activity", () => {
  const event = (id: number, fields: Partial<SyncEvent> = {}): SyncEvent => ({
    id: `e${id}`,
    site_id: "site-1",
    media_item_id: null,
    event_type: "uploaded",
    status: "success",
    message: `message ${id}`,
    created_at: "2026-03-01T10:00:00Z",
    ...fields,
  });

  it("shows the first eight events of the loaded page, the time where there is no message", () => {
    const events = Array.from({ length: 10 }, (_, index) => event(index + 1));
    events[1] = event(2, { message: null });
    const { wrapper } = mountPanel([linked("a")], ["a"], (app) => {
      app.detailsTab = "activity";
      app.events = events;
    });
    expect(wrapper.text()).toContain("message 8");
    expect(wrapper.text()).not.toContain("message 9");
    expect(wrapper.text()).not.toContain("message 2");
    expect(wrapper.text()).toContain("Uploaded to WordPress");
  });

  it("reads No activity yet. on an empty page", () => {
    const { wrapper } = mountPanel([linked("a")], ["a"], (app) => (app.detailsTab = "activity"));
    expect(wrapper.text()).toContain("No activity yet.");
  });
});
