import { describe, expect, it, vi } from "vitest";
import { flushPromises, mount } from "@vue/test-utils";
import { nextTick } from "vue";
import { createAppState, appStateKey, type AppState } from "@/app-state";
import { mediaItem, site } from "@/test/fixtures";
import AppSidebar from "./AppSidebar.vue";
import AppHeader from "./AppHeader.vue";
import DropOverlay from "./DropOverlay.vue";
import StatusFooter from "./StatusFooter.vue";
import {
  accountInitial,
  accountName,
  accountSubtitle,
  headerTitle,
  initialLetter,
  siteAvatarLetter,
  statusFooterText,
} from "./frame-texts";

vi.mock("vue-sonner", () => ({ toast: { error: vi.fn(), warning: vi.fn(), success: vi.fn() } }));

describe("frame texts", () => {
  it.each([
    ["  garden", "G"],
    ["   ", "W"],
    ["", "W"],
    ["élan", "É"],
  ])("the initial letter of %j is %s", (text, letter) => {
    expect(initialLetter(text)).toBe(letter);
  });

  it("a site's letter comes from its name, else its URL, else WP", () => {
    expect(siteAvatarLetter(site("a", { name: "blog" }))).toBe("B");
    expect(siteAvatarLetter(site("a", { name: "" }))).toBe("H");
    expect(siteAvatarLetter(site("a", { name: "", url: "" }))).toBe("W");
    expect(siteAvatarLetter(null)).toBe("W");
  });

  it.each([
    ["library", "blog", "blog"],
    ["library", null, "No site selected"],
    ["site-settings", "blog", "blog settings"],
    ["site-settings", null, "Site Settings"],
    ["activity", "blog", "Recent Changes"],
    ["trash", "blog", "Trash"],
    ["app-settings", null, "App Settings"],
  ])("the header of %s with site %s reads %s", (view, name, title) => {
    expect(headerTitle(view, name === null ? null : site("a", { name }))).toBe(title);
  });

  it("the account lines follow the user name and the URL without a lower-case scheme", () => {
    const named = site("a", { name: "blog", username: "ana", url: "https://blog.example/wp" });
    expect([accountName(named), accountSubtitle(named), accountInitial(named)]).toEqual(["ana", "blog.example/wp", "A"]);
    const nameless = site("a", { name: "blog", username: "", url: "HTTPS://Blog.example" });
    expect([accountName(nameless), accountSubtitle(nameless), accountInitial(nameless)]).toEqual([
      "Not connected",
      "HTTPS://Blog.example",
      "B",
    ]);
    expect([accountName(null), accountSubtitle(null), accountInitial(null)]).toEqual([
      "Not connected",
      "Connect a WordPress site",
      "W",
    ]);
  });

  it("the footer counts the selection, else the library, in full", () => {
    expect(statusFooterText(0, 1234)).toBe("1234 items");
    expect(statusFooterText(3, 1234)).toBe("3 selected");
  });
});

function mountWith<T>(component: T, app: AppState) {
  return mount(component as never, { global: { provide: { [appStateKey as symbol]: app } }, attachTo: document.body });
}

const buttonNamed = (wrapper: { findAll(selector: string): { text(): string; attributes(name: string): string | undefined }[] }, label: string) =>
  wrapper.findAll("button").find((b) => b.text().startsWith(label));

describe("AppSidebar", () => {
  it("without a site: placeholders, the letter W, no badge and the site actions disabled", () => {
    const app = createAppState();
    const wrapper = mountWith(AppSidebar, app);
    expect(wrapper.get("[data-testid=switcher-name]").text()).toBe("No website selected");
    expect(wrapper.get("[data-testid=switcher-url]").text()).toBe("Connect a WordPress site");
    expect(wrapper.get("[aria-label='Open site selector']").text()).toContain("W");
    expect(wrapper.get("[data-testid=sync-folder]").text()).toBe("Not connected");
    expect(wrapper.get("[aria-label='Open sync folder']").attributes("disabled")).toBeDefined();
    expect(buttonNamed(wrapper, "Site Settings")!.attributes("disabled")).toBeDefined();
    expect(buttonNamed(wrapper, "All Files")!.text()).toBe("All Files");
    expect(wrapper.get("[data-testid=account-trigger]").text()).toContain("Not connected");
    wrapper.unmount();
  });

  it("with a site: badges with shortened counts, the trash badge only for trashed items, navigation sets the view", async () => {
    const app = createAppState();
    app.sites = [site("s1", { name: "garden" })];
    app.selectedSiteId = "s1";
    app.mediaItems = Array.from({ length: 1234 }, (_, index) => mediaItem({ id: `m${index}` }));
    const wrapper = mountWith(AppSidebar, app);
    expect(buttonNamed(wrapper, "All Files")!.text()).toBe("All Files1.2k");
    expect(buttonNamed(wrapper, "Trash")!.text()).toBe("Trash");
    app.mediaItems = [mediaItem({ id: "t", sync_status: "trashed" })];
    await nextTick();
    expect(buttonNamed(wrapper, "All Files")!.text()).toBe("All Files0");
    expect(buttonNamed(wrapper, "Trash")!.text()).toBe("Trash1");
    expect(wrapper.get("[aria-label='Open site selector']").text()).toContain("G");
    app.selectedMediaIds = ["t"];
    await wrapper.findAll("button").find((b) => b.text().startsWith("Trash"))!.trigger("click");
    expect(app.currentView).toBe("trash");
    expect(app.selectedMediaIds).toEqual([]);
    expect(wrapper.find("[aria-current=page]").text()).toContain("Trash");
    wrapper.unmount();
  });

  it("the site switcher lists every site with a check on the selected one; choosing one selects it", async () => {
    const app = createAppState();
    app.sites = [site("s1"), site("s2")];
    app.selectedSiteId = "s1";
    const selectSite = vi.spyOn(app, "selectSite").mockResolvedValue(undefined);
    const wrapper = mountWith(AppSidebar, app);
    app.siteSwitcherOpen = true;
    await flushPromises();
    const options = [...document.body.querySelectorAll<HTMLButtonElement>("[role=option]")];
    expect(options.map((option) => option.getAttribute("aria-selected"))).toEqual(["true", "false"]);
    options[0].click();
    expect(selectSite).toHaveBeenCalledWith("s1");
    const connect = [...document.body.querySelectorAll("button")].find((b) => b.textContent?.includes("Connect site"))!;
    connect.click();
    await flushPromises();
    expect(app.connectDialogOpen).toBe(true);
    expect(app.siteSwitcherOpen).toBe(false);
    wrapper.unmount();
  });
});

describe("header, footer and drop overlay", () => {
  it("the header shows the view's title and the footer the counts", async () => {
    const app = createAppState();
    app.sites = [site("s1", { name: "garden" })];
    app.selectedSiteId = "s1";
    app.mediaItems = [mediaItem({ id: "a" }), mediaItem({ id: "b" })];
    const header = mountWith(AppHeader, app);
    const footer = mountWith(StatusFooter, app);
    expect(header.get("[data-testid=header-title]").text()).toBe("garden");
    expect(footer.text()).toBe("2 items");
    app.currentView = "site-settings";
    app.selectedMediaIds = ["a", "gone"];
    await nextTick();
    expect(header.get("[data-testid=header-title]").text()).toBe("garden settings");
    expect(footer.text()).toBe("2 selected");
    header.unmount();
    footer.unmount();
  });

  it("the drop overlay never shows without a selected site", async () => {
    const app = createAppState();
    app.dropOverlayVisible = true;
    const wrapper = mountWith(DropOverlay, app);
    expect(wrapper.find("[data-testid=drop-overlay]").exists()).toBe(false);
    app.selectedSiteId = "s1";
    await nextTick();
    expect(wrapper.get("[data-testid=drop-overlay]").text()).toBe("Drop files to add them");
    wrapper.unmount();
  });
});

describe("account menu", () => {
  async function openMenu(app: AppState) {
    const wrapper = mountWith(AppSidebar, app);
    await wrapper.get("[data-testid=account-trigger]").trigger("keydown", { key: "Enter" });
    await flushPromises();
    const item = (label: string) =>
      [...document.body.querySelectorAll<HTMLElement>("[role=menuitem]")].find((el) => el.textContent?.trim() === label)!;
    return { wrapper, item };
  }

  it("Remove Site is disabled during a user action that is not quiet, and without a site", async () => {
    const app = createAppState();
    app.sites = [site("s1")];
    app.selectedSiteId = "s1";
    const endRun = app.beginRun("Uploading local changes");
    const { wrapper, item } = await openMenu(app);
    expect(item("Remove Site").hasAttribute("data-disabled")).toBe(true);
    expect(item("Open Sync Folder").hasAttribute("data-disabled")).toBe(false);
    endRun();
    await nextTick();
    expect(item("Remove Site").hasAttribute("data-disabled")).toBe(false);
    app.selectedSiteId = "";
    await nextTick();
    expect(item("Remove Site").hasAttribute("data-disabled")).toBe(true);
    expect(item("Open Sync Folder").hasAttribute("data-disabled")).toBe(true);
    item("App Settings").click();
    await flushPromises();
    expect(app.currentView).toBe("app-settings");
    wrapper.unmount();
  });
});
