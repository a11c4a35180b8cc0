import { beforeEach, describe, expect, it, vi } from "vitest";
import { flushPromises, mount } from "@vue/test-utils";
import { toast } from "vue-sonner";
import { appStateKey, createAppState, type AppState } from "@/app-state";
import { installFakeBridge, type FakeBridge } from "@/test/fake-bridge";
import { eventPage, mediaItem, settings, site } from "@/test/fixtures";
import ConnectSiteDialog from "./ConnectSiteDialog.vue";
import { chooseSyncFolder, submitConnect } from "./connect-flow";

vi.mock("vue-sonner", () => ({ toast: { error: vi.fn(), warning: vi.fn(), success: vi.fn() } }));

beforeEach(() => vi.mocked(toast.error).mockClear());

const form = { site_url: "https://new.example", username: "ana", application_password: "abcd efgh", local_root: "/sync/new" };

function connectedState(): AppState {
  const app = createAppState();
  app.sites = [site("old")];
  app.selectedSiteId = "old";
  app.mediaItems = [mediaItem({ id: "old-1", site_id: "old" })];
  app.savedSettings = settings("old");
  app.currentView = "app-settings";
  app.connectDialogOpen = true;
  Object.assign(app.connectForm, form);
  return app;
}

function backend(overrides: Record<string, (args: Record<string, unknown>) => unknown> = {}): FakeBridge {
  return installFakeBridge({
    connect_site: () => site("new", { url: "https://new.example" }),
    get_site_settings: (args) => settings(args.siteId as string, { remote_refresh_interval_seconds: 30 }),
    refresh_remote_media: () => [mediaItem({ id: "new-1", site_id: "new" })],
    list_events: () => eventPage({ total: 1, items: [] }),
    ...overrides,
  });
}

describe("connect flow", () => {
  it("connects with the form as typed, selects and loads the new site and shows its library", async () => {
    const app = connectedState();
    const bridge = backend();
    await submitConnect(app);
    expect(bridge.callsOf("connect_site")).toEqual([{ input: form }]);
    expect(bridge.calls.map((call) => call.cmd)).toEqual([
      "connect_site",
      "get_site_settings",
      "refresh_remote_media",
      "list_events",
    ]);
    expect(app.sites.map((s) => s.id)).toEqual(["old", "new"]);
    expect(app.selectedSiteId).toBe("new");
    expect(app.savedSettings?.site_id).toBe("new");
    expect(app.settingsForm.remote_refresh_interval_seconds).toBe(30);
    expect(app.mediaItems.map((item) => item.id)).toEqual(["new-1"]);
    expect(app.currentView).toBe("library");
    expect(app.connectDialogOpen).toBe(false);
    expect(app.connectForm).toEqual({ ...form, application_password: "" });
    expect(toast.success).not.toHaveBeenCalled();
  });

  it("a refused connection keeps the dialog open with every value and changes nothing else", async () => {
    const app = connectedState();
    backend({
      connect_site: () => {
        throw "Choose a local sync folder first.";
      },
    });
    await expect(submitConnect(app)).rejects.toThrow("Choose a local sync folder first.");
    expect(toast.error).toHaveBeenCalledWith("Action failed", { description: "Choose a local sync folder first." });
    expect(app.connectDialogOpen).toBe(true);
    expect(app.connectForm).toEqual(form);
    expect(app.selectedSiteId).toBe("old");
    expect(app.sites).toHaveLength(1);
    expect(app.busyLabel).toBe("");
  });

  it("when the settings cannot be read the new site stays selected, nothing of the old site remains, the view stays", async () => {
    const app = connectedState();
    const bridge = backend({
      get_site_settings: () => {
        throw "database is locked";
      },
    });
    await expect(submitConnect(app)).rejects.toThrow("database is locked");
    expect(app.selectedSiteId).toBe("new");
    expect(app.connectDialogOpen).toBe(false);
    expect(app.mediaItems).toEqual([]);
    expect(app.savedSettings).toBeNull();
    expect(app.currentView).toBe("app-settings");
    expect(bridge.callsOf("refresh_remote_media")).toHaveLength(0);
  });

  it("the folder picker sets the folder; cancelling or a failing picker keeps the one chosen before", async () => {
    const app = createAppState();
    app.connectForm.local_root = "/before";
    let answer: unknown = null;
    const bridge = installFakeBridge({ "shell:dialog.open": () => answer });
    await chooseSyncFolder(app);
    expect(app.connectForm.local_root).toBe("/before");
    expect(bridge.callsOf("shell:dialog.open")[0]).toMatchObject({ directory: true, multiple: false, title: "Choose sync folder" });
    bridge.handlers["shell:dialog.open"] = () => {
      throw "no portal";
    };
    await chooseSyncFolder(app);
    expect(app.connectForm.local_root).toBe("/before");
    answer = "/home/ana/Media";
    bridge.handlers["shell:dialog.open"] = () => answer;
    await chooseSyncFolder(app);
    expect(app.connectForm.local_root).toBe("/home/ana/Media");
  });
});

describe("ConnectSiteDialog", () => {
  it("shows the remembered fields, submits nothing while another action is busy, and connects when idle", async () => {
    const app = connectedState();
    app.connectForm.application_password = "";
    const endRun = app.beginRun("Uploading local changes");
    const wrapper = mount(ConnectSiteDialog, {
      global: { provide: { [appStateKey as symbol]: app } },
      attachTo: document.body,
    });
    await flushPromises();
    const url = document.getElementById("dialog-site-url") as HTMLInputElement;
    expect(url.value).toBe("https://new.example");
    expect(url.required).toBe(true);
    expect(url.type).toBe("url");
    expect((document.getElementById("dialog-password") as HTMLInputElement).value).toBe("");
    expect((document.getElementById("dialog-local-root") as HTMLInputElement).readOnly).toBe(true);
    const submit = document.querySelector<HTMLButtonElement>("button[form='connect-site-form']")!;
    expect(submit.disabled).toBe(true);
    const bridge = backend();
    document.getElementById("connect-site-form")!.dispatchEvent(new Event("submit", { cancelable: true }));
    await flushPromises();
    expect(bridge.calls).toHaveLength(0);
    endRun();
    document.getElementById("connect-site-form")!.dispatchEvent(new Event("submit", { cancelable: true }));
    await flushPromises();
    expect(bridge.callsOf("connect_site")).toHaveLength(1);
    expect(app.connectDialogOpen).toBe(false);
    wrapper.unmount();
  });
});
