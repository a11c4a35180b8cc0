import { describe, expect, it, vi } from "vitest";
import { flushPromises, mount } from "@vue/test-utils";
import { nextTick } from "vue";
import { Activity, CloudUpload, FilePlus, Monitor, TriangleAlert } from "@lucide/vue";
import { appStateKey, createAppState, type AppState } from "@/app-state";
import type { SyncEvent } from "@/state/records";
import { installFakeBridge } from "@/test/fake-bridge";
import { eventPage } from "@/test/fixtures";
import ActivityView from "./ActivityView.vue";
import { eventPresentation, sideColorClass } from "./event-presentation";
import { useActivityLog, watchEventFilters } from "./activity-log";

vi.mock("vue-sonner", () => ({ toast: { error: vi.fn(), warning: vi.fn(), success: vi.fn() } }));

function event(id: number, fields: Partial<SyncEvent> = {}): SyncEvent {
  return {
    id: `e${id}`,
    site_id: "s1",
    media_item_id: null,
    event_type: "uploaded",
    status: "success",
    message: `message ${id}`,
    created_at: "2026-03-01T10:00:00Z",
    ...fields,
  };
}

function stateWithSite(): AppState {
  const app = createAppState();
  app.selectedSiteId = "s1";
  return app;
}

describe("event presentation", () => {
  it.each([
    ["local_media_added", "Added locally", "Local", "local", FilePlus],
    ["remote_trashed_detected", "Trashed in WordPress", "WordPress", "remote", undefined],
    ["uploaded", "Uploaded to WordPress", "Sync", "both", CloudUpload],
    ["site_connected", "Site Connected", "Sync", "both", Activity],
  ])("%s is shown as %s with the %s badge", (type, title, label, side, icon) => {
    const shown = eventPresentation({ event_type: type, status: "success" });
    expect(shown).toMatchObject({ title, sourceLabel: label, side });
    if (icon) expect(shown.actionIcon).toBe(icon);
  });

  it("a failed event keeps its side's badge but says failed on a red tile with a warning icon", () => {
    const shown = eventPresentation({ event_type: "local_replaced", status: "error" });
    expect(shown.title).toBe("Replaced locally failed");
    expect(shown.actionIcon).toBe(TriangleAlert);
    expect(shown.iconClass).toContain("bg-red-50");
    expect(shown.sourceIcon).toBe(Monitor);
    expect(shown.badgeClass).toContain("lime");
  });

  it("an event type named like an object property is not mistaken for a known type", () => {
    expect(eventPresentation({ event_type: "constructor", status: "success" }).title).toBe("Constructor");
    expect(sideColorClass("remote")).toContain("cyan");
  });
});

describe("activity log operations", () => {
  it.each([
    [0, 1, 1, "No changes"],
    [26, 1, 2, "1-25 of 26"],
    [26, 2, 2, "26-26 of 26"],
  ])("with %i events on page %i of %i the range reads %s", (total, page, pages, text) => {
    const app = stateWithSite();
    app.applyEventPage(eventPage({ total, page, total_pages: pages }));
    expect(useActivityLog(app).rangeText.value).toBe(text);
  });

  it("a blank search is no active filter and is sent empty", () => {
    const app = stateWithSite();
    const log = useActivityLog(app);
    app.eventQuery = "   ";
    expect(log.eventFiltersActive.value).toBe(false);
    expect(app.eventListArgs().query).toBe("");
    app.eventAction = "trashed";
    expect(log.eventFiltersActive.value).toBe(true);
  });

  it("paging stays within the pages and reads only when the page changes", async () => {
    const app = stateWithSite();
    const bridge = installFakeBridge({ list_events: (args) => eventPage({ page: args.page as number, total: 60, total_pages: 3 }) });
    app.applyEventPage(eventPage({ page: 3, total: 60, total_pages: 3 }));
    const log = useActivityLog(app);
    await log.goToEventPage(4);
    expect(bridge.calls).toHaveLength(0);
    await log.goToEventPage(0);
    expect(bridge.callsOf("list_events")).toEqual([expect.objectContaining({ page: 1, perPage: 25 })]);
    expect(app.eventPage).toBe(1);
  });

  it("changing a filter on page 3 reads page 1; clearing all filters at once reads once", async () => {
    const app = stateWithSite();
    const bridge = installFakeBridge({ list_events: () => eventPage() });
    app.applyEventPage(eventPage({ page: 3, total: 60, total_pages: 3 }));
    const stop = watchEventFilters(app);
    app.eventSource = "remote";
    await flushPromises();
    expect(bridge.callsOf("list_events")).toEqual([expect.objectContaining({ page: 1, source: "remote" })]);
    app.eventQuery = "cat";
    await flushPromises();
    useActivityLog(app).clearEventFilters();
    await flushPromises();
    expect(bridge.callsOf("list_events")).toHaveLength(3);
    expect(bridge.callsOf("list_events")[2]).toMatchObject({ query: "", source: "all", action: "all" });
    stop();
  });
});

describe("ActivityView", () => {
  function mountView(app: AppState) {
    return mount(ActivityView, { global: { provide: { [appStateKey as symbol]: app } } });
  }

  it("an empty log shows no changes, no activity and no paging", () => {
    const wrapper = mountView(stateWithSite());
    expect(wrapper.get("[data-testid=event-range]").text()).toBe("No changes");
    expect(wrapper.text()).toContain("No activity yet");
    expect(wrapper.text()).not.toContain("Previous");
  });

  it("shows the rows of the page and pages with Previous and Next, disabled at the ends and while busy", async () => {
    const app = stateWithSite();
    installFakeBridge({ list_events: () => eventPage({ items: [event(26)], page: 2, total: 26, total_pages: 2 }) });
    app.applyEventPage(eventPage({ items: [event(1), event(2, { message: null })], total: 26, total_pages: 2 }));
    const wrapper = mountView(app);
    expect(wrapper.findAll("article")).toHaveLength(2);
    expect(wrapper.text()).toContain("No details");
    expect(wrapper.text()).toContain("Page 1 of 2");
    const button = (label: string) => wrapper.findAll("button").find((b) => b.text() === label)!;
    expect(button("Previous").attributes("disabled")).toBeDefined();
    await button("Next").trigger("click");
    await flushPromises();
    expect(wrapper.get("[data-testid=event-range]").text()).toBe("26-26 of 26");
    expect(button("Next").attributes("disabled")).toBeDefined();
    expect(button("Previous").attributes("disabled")).toBeUndefined();
    app.beginRun("Uploading");
    await nextTick();
    expect(button("Previous").attributes("disabled")).toBeDefined();
    expect(wrapper.get("input").attributes("disabled")).toBeUndefined();
  });

  it("typing a search reloads page 1 with the text and says when nothing matches", async () => {
    const app = stateWithSite();
    const bridge = installFakeBridge({ list_events: () => eventPage() });
    const wrapper = mountView(app);
    await wrapper.get("input").setValue("beach");
    await flushPromises();
    expect(bridge.callsOf("list_events")).toEqual([expect.objectContaining({ query: "beach", page: 1 })]);
    expect(wrapper.text()).toContain("No changes match these filters");
    expect(wrapper.get("button[aria-label='Activity filters']").classes()).toContain("bg-blue-50");
  });
});
