import { describe, expect, it, vi } from "vitest";
import { mount } from "@vue/test-utils";
import { nextTick } from "vue";
import { appStateKey, createAppState, type AppState } from "@/app-state";
import { settings, site } from "@/test/fixtures";
import AppSettingsView from "./AppSettingsView.vue";

vi.mock("vue-sonner", () => ({ toast: { error: vi.fn(), warning: vi.fn(), success: vi.fn() } }));

function mountView(app: AppState) {
  return mount(AppSettingsView, { global: { provide: { [appStateKey as symbol]: app } } });
}

describe("AppSettingsView", () => {
  it("without sites: the empty box, no active site and the default interval", () => {
    const wrapper = mountView(createAppState());
    expect(wrapper.text()).toContain("No connected sites");
    expect(wrapper.text()).toContain("Connect a WordPress site to start syncing media.");
    expect(wrapper.get("[data-testid=active-site]").text()).toBe("None");
    expect(wrapper.text()).toContain("checked every 10 seconds while the app is idle");
  });

  it("lists the sites with their buttons, the saved interval and the active site", async () => {
    const app = createAppState();
    app.sites = [site("s1", { name: "garden", username: "ana" }), site("s2", { name: "blog" })];
    app.selectedSiteId = "s1";
    app.savedSettings = settings("s1", { remote_refresh_interval_seconds: 45 });
    const selectSite = vi.spyOn(app, "selectSite").mockResolvedValue(undefined);
    const openSiteSettings = vi.spyOn(app, "openSiteSettings").mockResolvedValue(undefined);
    const removeSite = vi.spyOn(app, "removeSite").mockResolvedValue(undefined);
    const wrapper = mountView(app);
    const rows = wrapper.findAll("[data-testid=site-row]");
    expect(rows).toHaveLength(2);
    expect(rows[0].text()).toContain("Selected");
    expect(rows[0].text()).toContain("User: ana");
    expect(rows[1].text()).not.toContain("Selected");
    expect(wrapper.get("[data-testid=active-site]").text()).toBe("garden");
    expect(wrapper.text()).toContain("45 seconds");
    const rowButton = (row: number, label: string) => rows[row].findAll("button").find((b) => b.text() === label)!;
    expect(rowButton(0, "Select").attributes("disabled")).toBeDefined();
    await rowButton(1, "Select").trigger("click");
    await rowButton(1, "Site Settings").trigger("click");
    await rowButton(1, "Remove").trigger("click");
    expect(selectSite).toHaveBeenCalledWith("s2");
    expect(openSiteSettings).toHaveBeenCalledWith("s2");
    expect(removeSite).toHaveBeenCalledWith(app.sites[1]);
    app.beginRun("Loading media");
    await nextTick();
    const disabled = wrapper.findAll("button").filter((b) => b.attributes("disabled") !== undefined);
    expect(disabled.map((b) => b.text())).toEqual([
      "Connect Site",
      "Select",
      "Site Settings",
      "Remove",
      "Select",
      "Site Settings",
      "Remove",
    ]);
  });
});
