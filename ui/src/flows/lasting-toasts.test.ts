// The toasts as the user sees them, in the page's own toast host: a toast that holds an address
// to use or a button stays until the user closes it, and a removed site's failure toast closes
// with the site.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { mount, type VueWrapper } from "@vue/test-utils";
import { toast } from "vue-sonner";
import { createAppState, type AppState } from "@/app-state";
import { submitConnect } from "@/components/connect/connect-flow";
import AppToaster from "@/components/frame/AppToaster.vue";
import { installFakeBridge, settle, type FakeBridge } from "@/test/fake-bridge";
import { eventPage, mediaItem, settings, site } from "@/test/fixtures";

let host: VueWrapper;

beforeEach(() => {
  vi.useFakeTimers();
  host = mount(AppToaster, { attachTo: document.body });
});
afterEach(() => {
  toast.dismiss();
  host.unmount();
  vi.useRealTimers();
});

// What the toast host shows after `ms` more milliseconds: each toast's title and description.
async function shownAfter(ms: number): Promise<string[]> {
  await settle();
  await vi.advanceTimersByTimeAsync(ms);
  return [...document.querySelectorAll("[data-sonner-toast]")].map((node) => node.textContent ?? "");
}

function selectedSite(): { app: AppState; bridge: FakeBridge } {
  const bridge = installFakeBridge({
    list_events: () => eventPage(),
    get_site_settings: (args) => settings(args.siteId as string),
    list_media: () => [],
    refresh_remote_media: () => [],
    scan_local_folder: () => [],
    remove_site: () => null,
    "shell:dialog.ask": () => true,
  });
  const app = createAppState();
  app.sites = [site("s1"), site("s2")];
  app.selectedSiteId = "s1";
  app.applySavedSettings(settings("s1", { auto_sync_mode: "off" }));
  return { app, bridge };
}

const moved =
  "http://localhost/blog redirected to http://127.0.0.1/blog; your password is not sent to another address. Connect the site at http://127.0.0.1/blog.";

describe("toasts that stay while they matter", () => {
  it("a failure of a connect that names the address to use stays; another failure goes by itself", async () => {
    const { app, bridge } = selectedSite();
    Object.assign(app.connectForm, { site_url: "http://localhost/blog", username: "ana", application_password: "x" });
    for (const text of [moved, "Choose a local sync folder first."]) {
      bridge.handlers.connect_site = () => {
        throw text;
      };
      await expect(submitConnect(app)).rejects.toThrow(text);
    }
    const shown = await shownAfter(60_000);
    expect(shown).toHaveLength(1);
    expect(shown[0]).toContain("Connect the site at http://127.0.0.1/blog.");
  });

  it("the deleted-in-WordPress warning stays with its Show button", async () => {
    const { app, bridge } = selectedSite();
    bridge.handlers.refresh_remote_media = () => [mediaItem({ id: "b", site_id: "s1", sync_status: "deleted_on_remote" })];
    app.currentView = "activity";
    await app.refreshWordPress({ quiet: true });
    expect(await shownAfter(60_000)).toEqual([expect.stringContaining("1 file deleted in WordPress")]);
    expect(document.querySelector("[data-sonner-toast] [data-button]")?.textContent).toBe("Show");
  });

  it.each([
    ["the selected site", "s1"],
    ["the site no longer selected", "s2"],
  ])("removing %s closes its automatic failure toast and no other", async (_case, removed) => {
    const { app, bridge } = selectedSite();
    bridge.handlers.refresh_remote_media = () => {
      throw "WordPress returned HTTP 401 Unauthorized: ";
    };
    await app.remotePulse();
    if (removed === "s2") {
      // s2's failure, then s1 selected again with its own failure shown.
      app.setSelectedSite("s2");
      app.applySavedSettings(settings("s2", { auto_sync_mode: "off" }));
      await app.remotePulse();
      app.setSelectedSite("s1");
    }
    const before = await shownAfter(60_000);
    expect(before).toHaveLength(removed === "s2" ? 2 : 1);
    bridge.handlers.refresh_remote_media = () => [];
    await app.removeSite(app.sites.find((entry) => entry.id === removed)!);
    const after = (await shownAfter(1_000)).filter((text) => !text.includes("Site removed"));
    expect(after).toEqual(before.filter((text) => !text.includes(`Site ${removed} failed`)));
    expect(after).toHaveLength(before.length - 1);
  });
});
