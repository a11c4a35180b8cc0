import { describe, expect, it, vi } from "vitest";
import { mount } from "@vue/test-utils";
import { nextTick } from "vue";
import { appStateKey, createAppState, type ViewName } from "@/app-state";
import { site } from "@/test/fixtures";
import AppFrame from "./AppFrame.vue";

vi.mock("vue-sonner", () => ({ toast: { error: vi.fn(), warning: vi.fn(), success: vi.fn() }, Toaster: { render: () => null } }));

describe("AppFrame", () => {
  it.each<[ViewName, boolean, string]>([
    ["app-settings", false, "Manage connected WordPress sites"],
    ["library", false, "Add a site before browsing"],
    ["activity", false, "Add a site before browsing"],
    ["site-settings", true, "Sync Behavior"],
    ["activity", true, "Media added, removed, restored, and uploaded."],
    ["library", true, "LIBRARY GRID"],
    ["trash", true, "LIBRARY GRID"],
  ])("the %s view, a site selected: %s, shows %s", async (view, withSite, text) => {
    const app = createAppState();
    app.sites = [site("s1")];
    app.selectedSiteId = withSite ? "s1" : "";
    app.currentView = view;
    const wrapper = mount(AppFrame, {
      global: { provide: { [appStateKey as symbol]: app } },
      slots: { library: "<p>LIBRARY GRID</p>", details: "<aside data-testid='details'>DETAILS</aside>" },
    });
    await nextTick();
    expect(wrapper.text()).toContain(text);
    const detailsShown = withSite && (view === "library" || view === "trash");
    expect(wrapper.find("[data-testid=details]").exists()).toBe(detailsShown);
    expect(wrapper.get("[data-testid=frame-grid]").classes()).toContain(
      detailsShown ? "grid-cols-[252px_minmax(0,1fr)_340px]" : "grid-cols-[252px_minmax(0,1fr)]",
    );
    wrapper.unmount();
  });
});
