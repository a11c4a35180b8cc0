import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { mount, type VueWrapper } from "@vue/test-utils";
import { nextTick } from "vue";
import { appStateKey, createAppState, type AppState } from "@/app-state";
import type { MediaItem } from "@/state/records";
import { mediaItem, site } from "@/test/fixtures";
import LibraryView from "./LibraryView.vue";

vi.mock("vue-sonner", () => ({ toast: { error: vi.fn(), warning: vi.fn(), success: vi.fn() } }));

// The page has no layout here: the grid's scroll area gets the size of a window's (960 by 600
// px), every other element none.
const sized = (size: number): PropertyDescriptor => ({
  configurable: true,
  get(this: HTMLElement) {
    return this.dataset.testid === "media-scroller" ? size : 0;
  },
});
beforeAll(() => {
  Object.defineProperty(HTMLElement.prototype, "clientWidth", sized(960));
  Object.defineProperty(HTMLElement.prototype, "clientHeight", sized(600));
});
afterAll(() => {
  Reflect.deleteProperty(HTMLElement.prototype, "clientWidth");
  Reflect.deleteProperty(HTMLElement.prototype, "clientHeight");
});

let wrapper: VueWrapper | undefined;
afterEach(() => {
  wrapper?.unmount();
  wrapper = undefined;
  document.body.innerHTML = "";
});

async function mountLibrary(items: MediaItem[], setUp: (app: AppState) => void = () => undefined) {
  const app = createAppState();
  app.sites = [site("site-1")];
  app.selectedSiteId = "site-1";
  app.mediaItems = items;
  setUp(app);
  wrapper = mount(LibraryView, { global: { provide: { [appStateKey as symbol]: app } }, attachTo: document.body });
  const cards = () => wrapper!.findAll(".media-card");
  const names = () => cards().map((card) => card.attributes("data-media-id"));
  // The grid draws its rows once it knows the size of its scroll area.
  await nextTick();
  return { app, wrapper, cards, names };
}

const items = [
  mediaItem({ id: "cat", filename: "Cat.jpg", alt_text: "a sleepy tabby" }),
  mediaItem({ id: "dog", filename: "dog.png", remote_path: "pets/2024/dog.png" }),
  mediaItem({ id: "gone", filename: "gone.jpg", sync_status: "deleted_on_remote" }),
  mediaItem({ id: "binned", filename: "binned.jpg", sync_status: "trashed" }),
];

describe("the grid", () => {
  it("lays rows of four cards at start and of six at zoom 0", async () => {
    const many = Array.from({ length: 10 }, (_, index) => mediaItem({ id: `m${index}` }));
    const { app, wrapper } = await mountLibrary(many);
    const rows = () => wrapper.findAll('[data-testid="media-grid"] > div');
    const perRow = () => rows().map((row) => row.findAll(".media-card").length);
    expect(rows()[0]!.attributes("style")).toContain("repeat(4, minmax(0, 1fr))");
    expect(perRow()).toEqual([4, 4, 2]);
    app.zoomLevel = [0];
    await nextTick();
    expect(rows()[0]!.attributes("style")).toContain("repeat(6, minmax(0, 1fr))");
    expect(perRow()).toEqual([6, 4]);
  });

  it("lists the library without the trash, and the trash alone", async () => {
    const { app, names } = await mountLibrary(items);
    expect(names()).toEqual(["cat", "dog", "gone"]);
    app.currentView = "trash";
    await nextTick();
    expect(names()).toEqual(["binned"]);
  });

  it("follows the search box on every keystroke", async () => {
    const { wrapper, names } = await mountLibrary(items);
    await wrapper.get('input[type="search"]').setValue("  SLEEPY ");
    expect(names()).toEqual(["cat"]);
    await wrapper.get('input[type="search"]').setValue("pets/2024");
    expect(names()).toEqual(["dog"]);
  });

  it.each([
    ["trash", "all", "nothing", "Trash is empty"],
    ["library", "error", "", "No media in this view"],
  ])("in the %s view, filter %s, search %j, the empty state reads %s", async (view, filter, query, text) => {
    const { wrapper } = await mountLibrary(items, (app) => {
      app.currentView = view as AppState["currentView"];
      app.statusFilter = filter;
      app.mediaSearchQuery = query;
    });
    expect(wrapper.findAll(".media-card")).toHaveLength(0);
    expect(wrapper.text()).toContain(text);
  });

  it("hides Add Files in the trash view", async () => {
    const { app, wrapper } = await mountLibrary(items);
    expect(wrapper.text()).toContain("Add Files");
    app.currentView = "trash";
    await nextTick();
    expect(wrapper.text()).not.toContain("Add Files");
  });

  it("marks selected cards pressed, also when a card is handed another item", async () => {
    const { app, cards, names } = await mountLibrary(items);
    const pressed = () => cards().map((card) => card.attributes("aria-pressed"));
    app.selectedMediaIds = ["dog"];
    await nextTick();
    expect(pressed()).toEqual(["false", "true", "false"]);
    const first = cards()[0]!.element;
    app.mediaSearchQuery = "o";
    await nextTick();
    expect(names()).toEqual(["dog", "gone"]);
    expect(cards()[0]!.element).toBe(first);
    expect(pressed()).toEqual(["true", "false"]);
  });
});

describe("selection by pointer and keys", () => {
  it("click, Shift-click, Cmd-click", async () => {
    const { app, cards } = await mountLibrary(items);
    await cards()[0]!.trigger("click");
    await cards()[2]!.trigger("click", { shiftKey: true });
    expect(app.selectedMediaIds).toEqual(["cat", "dog", "gone"]);
    await cards()[1]!.trigger("click", { metaKey: true });
    expect(app.selectedMediaIds).toEqual(["cat", "gone"]);
  });

  it("Enter and Space activate a card", async () => {
    const { app, cards } = await mountLibrary(items);
    await cards()[1]!.trigger("keydown", { key: "Enter" });
    expect(app.selectedMediaIds).toEqual(["dog"]);
    await cards()[0]!.trigger("keydown", { key: " ", ctrlKey: true });
    expect(app.selectedMediaIds).toEqual(["dog", "cat"]);
  });

  it("Ctrl+A on a card selects the visible cards and focuses the first", async () => {
    const { app, wrapper, cards } = await mountLibrary(items, (state) => (state.mediaSearchQuery = "o"));
    expect(cards()).toHaveLength(2);
    await cards()[1]!.trigger("keydown", { key: "a", ctrlKey: true });
    expect(app.selectedMediaIds).toEqual(["dog", "gone"]);
    expect(app.focusedMediaId).toBe("dog");
    await wrapper.get('input[type="search"]').trigger("keydown", { key: "a", metaKey: true });
    expect(app.selectedMediaIds).toEqual(["dog", "gone"]);
  });

  it("a click between cards clears the selection; a click on the search box does not", async () => {
    const { app, wrapper } = await mountLibrary(items, (state) => (state.selectedMediaIds = ["cat", "dog"]));
    await wrapper.get('input[type="search"]').trigger("click");
    expect(app.selectedMediaIds).toEqual(["cat", "dog"]);
    await wrapper.get('[data-testid="media-grid"]').trigger("click");
    expect(app.selectedMediaIds).toEqual([]);
  });

  it("right-clicking an unselected card selects it alone; inside the selection keeps it", async () => {
    const { app, cards } = await mountLibrary(items, (state) => {
      state.selectedMediaIds = ["cat", "dog"];
      state.focusedMediaId = "cat";
    });
    await cards()[1]!.trigger("contextmenu");
    expect(app.selectedMediaIds).toEqual(["cat", "dog"]);
    expect(app.contextMenuMediaId).toBe("dog");
    await cards()[2]!.trigger("contextmenu");
    expect(app.selectedMediaIds).toEqual(["gone"]);
  });
});

describe("a large list", () => {
  const thousand = Array.from({ length: 1000 }, (_, index) => mediaItem({ id: `m${index}` }));
  const focusedId = () => (document.activeElement as HTMLElement | null)?.dataset.mediaId;
  const press = async (card: { trigger: (event: string, options: object) => Promise<void> }, key: string, options = {}) => {
    await card.trigger("keydown", { key, ...options });
    await nextTick();
  };

  it("draws only the rows in sight, and Ctrl+A still selects every item of the list", async () => {
    const { app, cards } = await mountLibrary(thousand);
    expect(cards().length).toBeGreaterThan(0);
    expect(cards().length).toBeLessThan(60);
    await cards()[0]!.trigger("keydown", { key: "a", ctrlKey: true });
    expect(app.selectedMediaIds).toHaveLength(1000);
    expect(app.focusedMediaId).toBe("m0");
  });

  it("scrolling hands rows that leave sight to rows coming into it: no card element is made or dropped", async () => {
    const { wrapper, cards, names } = await mountLibrary(thousand);
    const scroller = wrapper.get('[data-testid="media-scroller"]').element as HTMLElement;
    // Rows of four cards, 204 px high at this width, 16 px apart.
    const scrollToRow = async (row: number) => {
      scroller.scrollTop = row * 220;
      scroller.dispatchEvent(new Event("scroll"));
      await nextTick();
    };
    await scrollToRow(20);
    const drawn = cards().map((card) => card.element);
    expect(names()).toContain("m80");
    await scrollToRow(40);
    expect(names()).toContain("m160");
    expect(names()).not.toContain("m80");
    expect(new Set(cards().map((card) => card.element))).toEqual(new Set(drawn));
    // The rows stay in the grid's order in the page, so the tab order follows the grid.
    const order = names().map((id) => Number(id?.slice(1)));
    expect(order).toEqual([...order].sort((a, b) => a - b));
  });

  it("moves the keyboard focus by rows and to the far end, drawing the card it lands on", async () => {
    const { app, wrapper } = await mountLibrary(thousand);
    const card = (id: string) => wrapper.get(`[data-media-id="${id}"]`);
    await press(card("m0"), "ArrowDown");
    expect(focusedId()).toBe("m4");
    await press(card("m4"), "End");
    expect(focusedId()).toBe("m999");
    await press(card("m999"), "ArrowUp", { shiftKey: true });
    // A range by keys from nothing selected: from the card left to the card reached.
    expect(app.selectedMediaIds).toEqual(["m995", "m996", "m997", "m998", "m999"]);
    expect(focusedId()).toBe("m995");
  });

  it("keeps the keyboard focus on its card when the zoom moves the card to another row", async () => {
    const { app, wrapper } = await mountLibrary(thousand);
    (wrapper.get('[data-media-id="m5"]').element as HTMLElement).focus();
    app.zoomLevel = [0];
    await nextTick();
    await nextTick();
    expect(focusedId()).toBe("m5");
    const firstRow = wrapper.findAll('[data-testid="media-grid"] > div')[0]!.element;
    expect(wrapper.get('[data-media-id="m5"]').element.parentElement).toBe(firstRow);
  });
});

describe("the card's context menu", () => {
  // The menu opens and closes after the microtasks and a task of its own.
  const settle = async () => {
    await new Promise((resolve) => setTimeout(resolve, 0));
    await nextTick();
  };

  async function openMenuOn(index: number, setUp: (app: AppState) => void) {
    const view = await mountLibrary(items, setUp);
    await view.cards()[index]!.trigger("contextmenu", { clientX: 10, clientY: 10 });
    await settle();
    const menu = document.body.querySelector('[role="menu"]');
    return { ...view, menu };
  }

  it("holds the card's entries under its name", async () => {
    const { menu } = await openMenuOn(1, () => undefined);
    expect(menu?.querySelector("[data-media-selection-preserve]")).not.toBeNull();
    const texts = [...menu!.querySelectorAll('[role="menuitem"]')].map((entry) => entry.textContent?.trim());
    expect(menu!.textContent).toContain("dog.png");
    expect(texts).toEqual(["Show in Folder", "Open URL", "Upload", "Download", "Move to Trash"]);
  });

  it.each([
    ["the Menu key", { key: "ContextMenu" }],
    ["Shift+F10", { key: "F10", shiftKey: true }],
  ])("%s on a focused card opens that card's menu; Escape closes it and focuses the card again", async (_, keys) => {
    const { app, wrapper } = await mountLibrary(items, (state) => state.selectOnly("cat"));
    const card = wrapper.get('[data-media-id="dog"]');
    (card.element as HTMLElement).focus();
    await card.trigger("keydown", keys);
    await settle();
    const menu = document.body.querySelector('[role="menu"]');
    expect(menu?.querySelector('[data-slot="context-menu-label"]')?.textContent).toBe("dog.png");
    expect(app.selectedMediaIds).toEqual(["dog"]);
    menu!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    await vi.waitFor(() => expect(document.body.querySelector('[role="menu"]')).toBeNull());
    await vi.waitFor(() => expect(document.activeElement).toBe(card.element));
  });

  it("holds the selection's entries under its count inside a multi-selection", async () => {
    const { menu } = await openMenuOn(0, (app) => {
      app.selectedMediaIds = ["cat", "dog"];
      app.focusedMediaId = "cat";
    });
    expect(menu!.textContent).toContain("2 selected files");
    expect(menu!.textContent).toContain("No actions available");
  });
});
