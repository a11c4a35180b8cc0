// The page loaded from the application's own address fetches its media list: the first part for
// the first screen, then each part asked for as soon as the one before names where it ends, the
// rows as arrays of values; the list it ends with is the store's, whole and in order.
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { createAppState } from "@/app-state";
import { installFakeBridge } from "@/test/fake-bridge";
import { eventPage, mediaItem, settings, site } from "@/test/fixtures";
import type { MediaItem } from "@/state/records";

vi.mock("vue-sonner", () => ({ toast: { error: vi.fn(), warning: vi.fn(), success: vi.fn(), dismiss: vi.fn() } }));

const happyDom = () => (window as unknown as { happyDOM: { setURL(url: string): void } }).happyDOM;
beforeEach(() => happyDom().setURL("ambrel://localhost/index.html"));
afterEach(() => {
  vi.unstubAllGlobals();
  happyDom().setURL("http://localhost:3000/");
});

// The store's list, "id" first as the core writes its records.
const store: MediaItem[] = Array.from({ length: 2450 }, (_, index) => {
  const number = String(index).padStart(4, "0");
  const { id, ...rest } = mediaItem({ id: `m-${number}`, filename: `f-${number}.jpg` });
  return { id, ...rest };
});

// list_media as the core answers a fetch asked with `rowValues`: `next` and the members' names
// before the rows, each row the array of its values; a place is the index of the row it follows.
function answer(args: Record<string, unknown>): string {
  const from = typeof args.after === "string" ? Number(args.after) + 1 : 0;
  const rows = store.slice(from, from + (args.limit as number));
  const end = from + rows.length;
  const columns = Object.keys(store[0]!);
  const values = rows.map((row) => columns.map((column) => (row as unknown as Record<string, unknown>)[column]));
  const next = end < store.length ? String(end - 1) : null;
  const head = JSON.stringify({ change_counter: 41, full: true, next, columns });
  return `${head.slice(0, -1)},"changed":${JSON.stringify(values)},"removed":[]}`;
}

it("reads the list in parts of values and ends with the store's list and counter", async () => {
  installFakeBridge({
    list_events: () => eventPage(),
    get_site_settings: () => settings("s1", { auto_sync_mode: "off" }),
  });
  const asked: Record<string, unknown>[] = [];
  vi.stubGlobal(
    "fetch",
    vi.fn(async (address: string) => {
      expect(address.startsWith("/commands/list_media?args=")).toBe(true);
      const args = JSON.parse(new URLSearchParams(address.split("?")[1]).get("args")!) as Record<string, unknown>;
      asked.push(args);
      return new Response(answer(args));
    }),
  );
  const app = createAppState();
  app.sites = [site("s1")];
  app.selectedSiteId = "s1";
  await app.loadSelectedSite();

  expect(asked).toEqual([
    { siteId: "s1", since: 0, limit: 300, rowValues: true },
    { siteId: "s1", since: 0, limit: 2000, after: "299", rowValues: true },
    { siteId: "s1", since: 0, limit: 2000, after: "2299", rowValues: true },
  ]);
  expect(app.mediaItems).toEqual(store);
  expect(app.mediaSince("s1")).toBe(41);
});
