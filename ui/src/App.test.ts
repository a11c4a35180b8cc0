import { afterEach, expect, it, vi } from "vitest";
import { mount } from "@vue/test-utils";
import App from "./App.vue";
import { installFakeBridge, settle } from "@/test/fake-bridge";
import { eventPage, mediaItem, settings, site } from "@/test/fixtures";

afterEach(() => vi.useRealTimers());

it("mounting loads the first site and starts the pulses; unmounting stops them and releases the drop listener", async () => {
  vi.useFakeTimers();
  const bridge = installFakeBridge({
    list_sites: () => [site("s1"), site("s2")],
    refresh_site_icons: () => [site("s1"), site("s2")],
    list_media: () => [mediaItem({ id: "a", site_id: "s1" })],
    list_events: () => eventPage(),
    get_site_settings: () => settings("s1", { auto_sync_mode: "off" }),
    scan_local_folder: () => [mediaItem({ id: "a", site_id: "s1" })],
    refresh_remote_media: () => [mediaItem({ id: "a", site_id: "s1" })],
  });
  const wrapper = mount(App, { attachTo: document.body });
  await settle();
  await vi.advanceTimersByTimeAsync(0);
  expect(bridge.callsOf("list_media")).toEqual([{ siteId: "s1", since: 0, limit: 300 }]);
  expect(bridge.callsOf("scan_local_folder")).toEqual([{ siteId: "s1", since: 0 }]);
  await vi.advanceTimersByTimeAsync(10_000);
  expect(bridge.callsOf("scan_local_folder")).toHaveLength(3);
  expect(bridge.callsOf("refresh_remote_media")).toHaveLength(1);
  wrapper.unmount();
  expect(bridge.callsOf("shell:event.unlisten")).toHaveLength(1);
  const before = bridge.calls.length;
  await vi.advanceTimersByTimeAsync(60_000);
  expect(bridge.calls.length).toBe(before);
});
