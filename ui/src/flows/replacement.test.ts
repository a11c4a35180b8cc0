import { beforeEach, describe, expect, it, vi } from "vitest";
import { toast } from "vue-sonner";
import { createAppState, type AppState } from "@/app-state";
import { installFakeBridge, type FakeBridge } from "@/test/fake-bridge";
import { eventPage, mediaItem, settings, site } from "@/test/fixtures";
import { extensionsDiffer, fileExtension } from "./replacement";

vi.mock("vue-sonner", () => ({ toast: { error: vi.fn(), warning: vi.fn(), success: vi.fn() } }));

beforeEach(() => {
  for (const kind of ["error", "warning", "success"] as const) vi.mocked(toast[kind]).mockClear();
});

describe("extension rules", () => {
  it.each([
    ["Photo.JPG", "jpg"],
    ["/a/b/archive.tar.gz", "gz"],
    ["C:\\pics\\x.y\\README", ""],
    ["name.", ""],
    ["dir.d/file", ""],
  ])("fileExtension(%s) = %s", (path, extension) => expect(fileExtension(path)).toBe(extension));

  it.each([
    ["photo.jpg", "/x/new.JPEG", false],
    ["banner.png", "/x/banner.webp", true],
    ["noext", "/x/a.png", false],
    ["a.png", "/x/noext", false],
  ])("extensionsDiffer(%s, %s) = %s", (name, path, differ) => expect(extensionsDiffer(name, path)).toBe(differ));
});

function withItem(filename: string, mime: string | null, chosen: string | null): { app: AppState; bridge: FakeBridge } {
  const item = mediaItem({ id: "m", site_id: "s1", filename, mime_type: mime, wp_attachment_id: 9 });
  const bridge = installFakeBridge({
    "shell:dialog.open": () => chosen,
    replace_remote: () => ({ ...item, sync_status: "synced", filename }),
    list_media: () => [mediaItem({ id: "other", site_id: "s1" }), { ...item, sync_status: "synced" }],
    list_events: () => eventPage(),
  });
  const app = createAppState();
  app.sites = [site("s1")];
  app.selectedSiteId = "s1";
  app.applySavedSettings(settings("s1"));
  app.mediaItems = [item];
  return { app, bridge };
}

describe("choosing a replacement", () => {
  it("the same extension (jpg and jpeg as one) is sent at once without conversion, then the item is selected alone", async () => {
    const { app, bridge } = withItem("photo.jpg", "image/jpeg", "/in/new.JPEG");
    await app.chooseReplacement(app.mediaItems[0]);
    expect(bridge.callsOf("replace_remote")).toEqual([
      { siteId: "s1", mediaItemId: "m", replacementPath: "/in/new.JPEG", allowConversion: false },
    ]);
    expect(toast.success).toHaveBeenCalledWith("File replaced", {
      description: "photo.jpg was updated in WordPress and locally.",
    });
    expect(app.mediaItems.map((entry) => entry.id)).toEqual(["other", "m"]);
    expect([app.selectedMediaIds, app.focusedMediaId, app.selectionAnchorId]).toEqual([["m"], "m", "m"]);
    expect(bridge.commands()).toEqual(["replace_remote", "list_media", "list_events"]);
  });

  it("a convertible image difference waits for approval, and the pulses stay out meanwhile", async () => {
    const { app, bridge } = withItem("banner.png", "image/png", "/in/banner.webp");
    await app.chooseReplacement(app.mediaItems[0]);
    expect(bridge.callsOf("replace_remote")).toEqual([]);
    expect(app.conversionDialogOpen).toBe(true);
    expect(app.pendingConversion).toMatchObject({ path: "/in/banner.webp", sourceExtension: "webp", targetExtension: "png" });
    expect(app.pulseGateOpen()).toBe(false);
    await app.approveConversion();
    expect([app.conversionDialogOpen, app.pendingConversion]).toEqual([false, null]);
    expect(bridge.callsOf("replace_remote")[0]).toMatchObject({ allowConversion: true });
  });

  it("closing the dialog declines: nothing is sent and the pulses run again", async () => {
    const { app, bridge } = withItem("banner.png", "image/png", "/in/banner.webp");
    await app.chooseReplacement(app.mediaItems[0]);
    app.setConversionDialogOpen(false);
    expect([app.conversionDialogOpen, app.pendingConversion, app.pulseGateOpen()]).toEqual([false, null, true]);
    await app.approveConversion();
    expect(bridge.callsOf("replace_remote")).toEqual([]);
  });

  it.each([
    ["clip.gif", "image/gif", "/in/clip.png"],
    ["doc.pdf", "application/pdf", "/in/doc.docx"],
  ])("%s replaced by %s is refused before sending", async (filename, mime, chosen) => {
    const { app, bridge } = withItem(filename, mime, chosen);
    await app.chooseReplacement(app.mediaItems[0]);
    expect(toast.error).toHaveBeenCalledWith("Choose a compatible image file", {
      description: "This format cannot be converted automatically. Add it as new media instead.",
    });
    expect(bridge.callsOf("replace_remote")).toEqual([]);
    expect(app.conversionDialogOpen).toBe(false);
  });

  it("a refused replacement shows the core's message and leaves list and selection alone", async () => {
    const { app, bridge } = withItem("noext", "image/png", "/in/new.png");
    bridge.handlers.replace_remote = () => {
      throw "Current media filename has no extension.";
    };
    await app.chooseReplacement(app.mediaItems[0]);
    expect(toast.error).toHaveBeenCalledWith("Action failed", { description: "Current media filename has no extension." });
    expect(bridge.commands()).toEqual(["replace_remote"]);
    expect([app.busyLabel, app.selectedMediaIds]).toEqual(["", []]);
  });

  it("a cancelled picker changes nothing", async () => {
    const { app, bridge } = withItem("a.jpg", "image/jpeg", null);
    await app.chooseReplacement(app.mediaItems[0]);
    expect(bridge.commands()).toEqual([]);
  });
});
