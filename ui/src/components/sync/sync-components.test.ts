import { afterEach, describe, expect, it, vi } from "vitest";
import { mount, type VueWrapper } from "@vue/test-utils";
import { nextTick, type Component } from "vue";
import { appStateKey, createAppState, type AppState } from "@/app-state";
import { installFakeBridge } from "@/test/fake-bridge";
import { mediaItem, settings, site } from "@/test/fixtures";
import SyncProgressMenu from "./SyncProgressMenu.vue";
import ConversionDialog from "./ConversionDialog.vue";
import LocalDeletionDialog from "./LocalDeletionDialog.vue";
import { rowLook } from "./progress-looks";
import { makeProgressRow } from "@/flows/progress";

vi.mock("vue-sonner", () => ({ toast: { error: vi.fn(), warning: vi.fn(), success: vi.fn() } }));

let wrapper: VueWrapper | undefined;
afterEach(() => {
  wrapper?.unmount();
  document.body.innerHTML = "";
});

function mountWith(component: Component, setUp: (app: AppState) => void): AppState {
  installFakeBridge({ list_events: () => ({ items: [], page: 1, per_page: 25, total: 0, total_pages: 1 }) });
  const app = createAppState();
  app.sites = [site("s1", { local_root: "/sync/s1" })];
  app.selectedSiteId = "s1";
  app.applySavedSettings(settings("s1"));
  setUp(app);
  wrapper = mount(component, { global: { provide: { [appStateKey as symbol]: app } }, attachTo: document.body });
  return app;
}

describe("sync progress menu", () => {
  it("idle with differences: the count in the trigger and the menu, and the dashed empty box", async () => {
    const app = mountWith(SyncProgressMenu, (app) => {
      app.mediaItems = ["a", "b", "c"].map((id) => mediaItem({ id, site_id: "s1", sync_status: "pending_upload" }));
    });
    expect(document.querySelector("[data-testid=sync-menu-trigger]")?.textContent).toContain("3 differences");
    app.syncMenuOpen = true;
    await nextTick();
    expect(document.querySelector("[data-testid=sync-menu-title]")?.textContent?.trim()).toBe("No sync activity");
    expect(document.querySelector("[data-testid=sync-menu-subtitle]")?.textContent).toBe("3 differences in the media library");
    expect(document.body.textContent).toContain("No current sync work");
  });

  it("a single busy action shows 0 / 1 complete and one working row", async () => {
    const app = mountWith(SyncProgressMenu, (app) => void app.beginRun("Replacing banner.png"));
    app.syncMenuOpen = true;
    await nextTick();
    expect(document.querySelector("[data-testid=sync-menu-title]")?.textContent?.trim()).toBe("Replacing file");
    expect(document.querySelector("[data-testid=sync-menu-subtitle]")?.textContent).toBe("0 / 1 complete");
    const rows = document.querySelectorAll("[data-testid=progress-row]");
    expect(rows).toHaveLength(1);
    expect(rows[0].textContent).toContain("Working");
  });
});

describe("progress row looks", () => {
  // Row icons take the darker shade of their colour, bars the lighter one.
  it.each([
    ["pending", "download", "Waiting", "text-cyan-600 opacity-60", "bg-cyan-500", 30],
    ["active", "upload", "Uploading", "text-lime-600", "bg-lime-500", 30],
    ["active", "replace", "Replacing", "text-blue-600", "bg-blue-500", 30],
    ["done", "download", "Downloaded", "text-emerald-600", "bg-emerald-500", 100],
    ["done", "replace", "Replaced", "text-emerald-600", "bg-emerald-500", 100],
    ["error", "upload", "Failed", "text-red-600", "bg-red-500", 100],
  ] as const)("%s %s", (status, action, stateLabel, iconClass, barClass, barValue) => {
    const row = { ...makeProgressRow({ id: "m", filename: "m.jpg" }, action), status, value: 30 };
    expect(rowLook(row)).toMatchObject({ stateLabel, iconClass, barClass, barValue });
  });
});

describe("dialogs", () => {
  it("the conversion dialog names the file and both extensions", async () => {
    mountWith(ConversionDialog, (app) => {
      app.pendingConversion = {
        item: mediaItem({ id: "m", filename: "banner.png" }),
        path: "/in/banner.webp",
        sourceExtension: "webp",
        targetExtension: "png",
      };
      app.conversionDialogOpen = true;
    });
    await nextTick();
    expect(document.body.textContent?.replace(/\s+/g, " ")).toContain(
      "banner.png uses .png. The selected .webp file will be converted before replacing it.",
    );
  });

  it("the local deletions dialog lists five and counts the rest; Not Now dismisses them", async () => {
    const app = mountWith(LocalDeletionDialog, (app) => {
      app.mediaItems = Array.from({ length: 7 }, (_, n) =>
        mediaItem({ id: `d${n}`, site_id: "s1", sync_status: "pending_delete", wp_attachment_id: n + 1, remote_path: `2024/d${n}.jpg` }),
      );
    });
    await nextTick();
    await nextTick();
    expect(app.localDeletionDialogOpen).toBe(true);
    expect(document.querySelectorAll("[data-testid=local-deletion-row]")).toHaveLength(5);
    expect(document.querySelector("[data-testid=local-deletion-more]")?.textContent).toBe("+ 2 more");
    expect(document.body.textContent).toContain("2024/d0.jpg");
    const notNow = [...document.querySelectorAll("button")].find((button) => button.textContent?.trim() === "Not Now")!;
    notNow.click();
    await nextTick();
    expect([app.localDeletionDialogOpen, app.dismissedLocalDeletionIds.size]).toEqual([false, 7]);
  });
});
