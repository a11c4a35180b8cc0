import { beforeEach, describe, expect, it, vi } from "vitest";
import { flushPromises, mount } from "@vue/test-utils";
import { nextTick } from "vue";
import { toast } from "vue-sonner";
import { appStateKey, createAppState, defaultSettingsForm, type AppState } from "@/app-state";
import { installFakeBridge } from "@/test/fake-bridge";
import { eventPage, settings, site } from "@/test/fixtures";
import SiteSettingsView from "./SiteSettingsView.vue";
import { formDiffers, intervalFromInput, intervalOutOfBounds, useSiteSettingsForm } from "./site-settings-form";

vi.mock("vue-sonner", () => ({ toast: { error: vi.fn(), warning: vi.fn(), success: vi.fn() } }));

beforeEach(() => {
  vi.mocked(toast.error).mockClear();
  vi.mocked(toast.success).mockClear();
});

function loadedState(): AppState {
  const app = createAppState();
  app.sites = [site("s1", { name: "Garden" })];
  app.selectedSiteId = "s1";
  app.applySavedSettings(settings("s1"));
  return app;
}

describe("site settings form rules", () => {
  it.each([
    ["12.9", 12],
    ["", 0],
    ["300", 300],
    [-7.5, -7],
    ["abc", null],
    ["Infinity", null],
  ])("the interval field's %j gives %j", (input, seconds) => {
    expect(intervalFromInput(input)).toBe(seconds);
  });

  it.each([
    [4, true],
    [5, false],
    [300, false],
    [301, true],
    [0, true],
  ])("an interval of %i is out of range: %s", (seconds, out) => {
    expect(intervalOutOfBounds(seconds)).toBe(out);
  });

  it("a form equal to the saved copy is not dirty; without a saved copy it never is", () => {
    const saved = settings("s1");
    const form = { auto_sync_mode: "push", local_delete_behavior: "ask", remote_delete_behavior: "ask", remote_refresh_interval_seconds: 10 };
    expect(formDiffers(form, saved)).toBe(false);
    expect(formDiffers({ ...form, remote_delete_behavior: "keep_local" }, saved)).toBe(true);
    expect(formDiffers({ ...form, auto_sync_mode: "off" }, null)).toBe(false);
  });
});

describe("saving and resetting", () => {
  it("saves the four fields, takes the answer as the saved copy and says so", async () => {
    const app = loadedState();
    const bridge = installFakeBridge({
      update_site_settings: (args) => settings("s1", { ...(args.input as object), updated_at: "later" }),
    });
    const form = useSiteSettingsForm(app);
    app.settingsForm.auto_sync_mode = "push_pull";
    form.setIntervalInput("12");
    expect(form.settingsDirty.value).toBe(true);
    await form.saveSiteSettings();
    expect(bridge.callsOf("update_site_settings")).toEqual([
      {
        siteId: "s1",
        input: { auto_sync_mode: "push_pull", local_delete_behavior: "ask", remote_delete_behavior: "ask", remote_refresh_interval_seconds: 12 },
      },
    ]);
    expect(app.savedSettings?.remote_refresh_interval_seconds).toBe(12);
    expect(app.remotePulseSeconds).toBe(12);
    expect(form.settingsDirty.value).toBe(false);
    expect(toast.success).toHaveBeenCalledWith("Site settings saved");
  });

  it("a refused save keeps the edits and the saved copy", async () => {
    const app = loadedState();
    installFakeBridge({
      update_site_settings: () => {
        throw "Unknown auto sync mode.";
      },
    });
    const form = useSiteSettingsForm(app);
    app.settingsForm.local_delete_behavior = "trash_remote";
    await expect(form.saveSiteSettings()).rejects.toThrow("Unknown auto sync mode.");
    expect(app.settingsForm.local_delete_behavior).toBe("trash_remote");
    expect(app.savedSettings?.local_delete_behavior).toBe("ask");
    expect(form.settingsDirty.value).toBe(true);
    expect(toast.success).not.toHaveBeenCalled();
  });

  it("an answer arriving after another site was selected does not become that site's settings", async () => {
    const app = loadedState();
    let release: (value: unknown) => void = () => undefined;
    installFakeBridge({ update_site_settings: () => new Promise((resolve) => (release = resolve)) });
    const form = useSiteSettingsForm(app);
    app.settingsForm.auto_sync_mode = "off";
    const saving = form.saveSiteSettings();
    app.selectedSiteId = "s2";
    app.savedSettings = settings("s2", { auto_sync_mode: "pull" });
    release(settings("s1", { auto_sync_mode: "off" }));
    await saving;
    expect(app.savedSettings?.site_id).toBe("s2");
    expect(app.savedSettings?.auto_sync_mode).toBe("pull");
  });
});

describe("SiteSettingsView", () => {
  function mountView(app: AppState) {
    return mount(SiteSettingsView, { global: { provide: { [appStateKey as symbol]: app } } });
  }
  const button = (wrapper: ReturnType<typeof mountView>, label: string) =>
    wrapper.findAll("button").find((b) => b.text() === label)!;

  it("enables Save and Reset only for a changed, in-range form; Reset puts the saved values back", async () => {
    const app = loadedState();
    const wrapper = mountView(app);
    expect(wrapper.text()).toContain("These preferences apply only to Garden.");
    expect(button(wrapper, "Save Settings").attributes("disabled")).toBeDefined();
    const interval = wrapper.get("#remote-refresh-interval");
    await interval.setValue("301");
    expect(wrapper.get("[data-testid=interval-text]").text()).toBe("301 seconds");
    expect(button(wrapper, "Save Settings").attributes("disabled")).toBeDefined();
    expect(button(wrapper, "Reset").attributes("disabled")).toBeUndefined();
    await interval.setValue("15");
    expect(button(wrapper, "Save Settings").attributes("disabled")).toBeUndefined();
    await interval.setValue("10");
    expect(button(wrapper, "Save Settings").attributes("disabled")).toBeDefined();
    expect(button(wrapper, "Reset").attributes("disabled")).toBeDefined();
    app.settingsForm.remote_delete_behavior = "delete_local";
    await nextTick();
    await button(wrapper, "Reset").trigger("click");
    expect(app.settingsForm.remote_delete_behavior).toBe("ask");
    expect(button(wrapper, "Reset").attributes("disabled")).toBeDefined();
  });

  it("after a failed settings load on a site switch it shows the defaults and the failure; Save and Reset work", async () => {
    const app = loadedState();
    app.sites = [site("s1", { name: "Garden" }), site("s2", { name: "Kitchen" })];
    app.applySavedSettings(settings("s1", { auto_sync_mode: "off", remote_refresh_interval_seconds: 60 }));
    let settingsAnswer: () => unknown = () => {
      throw "database is locked";
    };
    const bridge = installFakeBridge({
      list_media: () => [],
      list_events: () => eventPage(),
      get_site_settings: () => settingsAnswer(),
      scan_local_folder: () => [],
      update_site_settings: (args) => settings("s2", { ...(args.input as object) }),
    });
    const wrapper = mountView(app);
    await expect(app.selectSite("s2")).rejects.toThrow("database is locked");
    await flushPromises();
    expect(wrapper.text()).toContain("These preferences apply only to Kitchen.");
    expect(app.settingsForm).toEqual(defaultSettingsForm());
    expect(wrapper.get("[data-testid=interval-text]").text()).toBe("10 seconds");
    expect(wrapper.get("[data-testid=settings-load-failed]").text()).toContain("database is locked");
    // Nothing automatic acts on values that are not the site's own.
    expect(app.automaticPush).toBe(false);

    await button(wrapper, "Save Settings").trigger("click");
    await flushPromises();
    expect(bridge.callsOf("update_site_settings")).toEqual([{ siteId: "s2", input: defaultSettingsForm() }]);
    expect(app.savedSettings?.site_id).toBe("s2");
    expect(wrapper.find("[data-testid=settings-load-failed]").exists()).toBe(false);

    app.savedSettings = null;
    app.settingsLoadError = "database is locked";
    settingsAnswer = () => settings("s2", { auto_sync_mode: "pull" });
    await nextTick();
    await button(wrapper, "Reset").trigger("click");
    await flushPromises();
    expect(bridge.callsOf("get_site_settings")).toEqual([{ siteId: "s2" }, { siteId: "s2" }]);
    expect(app.savedSettings).toMatchObject({ site_id: "s2", auto_sync_mode: "pull" });
    expect(app.settingsForm.auto_sync_mode).toBe("pull");
  });

  it("disables both buttons while a user action is busy", async () => {
    const app = loadedState();
    const wrapper = mountView(app);
    app.settingsForm.auto_sync_mode = "off";
    app.beginRun("Refreshing WordPress media");
    await flushPromises();
    expect(button(wrapper, "Save Settings").attributes("disabled")).toBeDefined();
    expect(button(wrapper, "Reset").attributes("disabled")).toBeDefined();
  });
});
