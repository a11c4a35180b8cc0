import { describe, expect, it } from "vitest";
import { ref } from "vue";
import {
  CircleAlert,
  CircleCheck,
  Cloud,
  FileXCorner,
  Monitor,
  RefreshCw,
  Replace,
  Trash2,
  TriangleAlert,
} from "@lucide/vue";
import {
  cacheBustedSrc,
  displayPath,
  filterMedia,
  formatBytes,
  formatCount,
  formatEventTime,
  isImage,
  mediaImageSrc,
  mediaThumbnailSrc,
  relativeMediaPath,
  statusBadgeClass,
  statusColorClass,
  statusIcon,
  statusIconClassOf,
  statusIconOf,
  statusLabel,
  titleCaseWords,
  useMediaPreview,
} from "./presentation";
import { convertFileSrc } from "@/bridge/shell";
import type { MediaItem, SiteRecord } from "@/state/records";
import { mediaItem } from "@/test/fixtures";

// An uploaded image with a local file, a thumbnail and both hashes.
function media(fields: Partial<MediaItem> = {}): MediaItem {
  return mediaItem({
    id: "m1",
    wp_attachment_id: 7,
    local_path: "/sync/2024/05/cat.jpg",
    remote_path: "2024/05/cat.jpg",
    remote_url: "https://example.org/wp-content/uploads/2024/05/cat.jpg",
    thumbnail_url: "https://example.org/wp-content/uploads/2024/05/cat-150x150.jpg",
    filename: "cat.jpg",
    local_hash: "sha256:local",
    remote_hash: "sha256:remote",
    filesize: 2048,
    local_modified_at: "2024-05-01T10:00:00Z",
    updated_at: "2024-05-02T10:00:00Z",
    ...fields,
  });
}

describe("image test", () => {
  it.each([
    ["image/heic", "photo.heic", true],
    [null, "photo.JPG", true],
    [null, "drawing.svg", true],
    ["application/zip", "archive.zip", false],
    [null, "png", false],
    ["image/png", "png", true],
    [null, "notes.txt", false],
  ])("type %s, name %s → %s", (mime_type, filename, expected) => {
    expect(isImage({ mime_type, filename })).toBe(expected);
  });

  it("gives a file that is not an image no picture at all", () => {
    const zip = media({ filename: "archive.zip", mime_type: "application/zip" });
    expect(mediaImageSrc(zip)).toBe("");
    expect(mediaThumbnailSrc(zip)).toBe("");
  });
});

describe("cache busting", () => {
  it.each([
    ["https://x.org/a.jpg", "sha256:ab", "https://x.org/a.jpg?amrl_v=sha256%3Aab"],
    ["https://x.org/a.jpg?w=150", "sha256:ab", "https://x.org/a.jpg?w=150&amrl_v=sha256%3Aab"],
    ["https://x.org/a.jpg", "", "https://x.org/a.jpg"],
    ["https://x.org/a.jpg", null, "https://x.org/a.jpg"],
  ])("%s with %s", (url, version, expected) => {
    expect(cacheBustedSrc(url, version)).toBe(expected);
  });
});

describe("picture sources", () => {
  const local = (item: MediaItem, version: string) => cacheBustedSrc(convertFileSrc(item.local_path!), version);

  it("shows a changed local file, not the older WordPress thumbnail", () => {
    const item = media({ sync_status: "pending_replace" });
    expect(mediaThumbnailSrc(item)).toBe(local(item, "sha256:local"));
    expect(mediaThumbnailSrc({ ...item, sync_status: "synced" })).toBe(`${item.thumbnail_url}?amrl_v=sha256%3Aremote`);
  });

  it("shows WordPress for an item waiting for download although an old local file exists", () => {
    const item = media({ sync_status: "pending_download" });
    expect(mediaThumbnailSrc(item)).toBe(`${item.thumbnail_url}?amrl_v=sha256%3Aremote`);
    expect(mediaThumbnailSrc({ ...item, thumbnail_url: null })).toBe(`${item.remote_url}?amrl_v=sha256%3Aremote`);
  });

  it.each([
    ["trashed", null, "thumbnail"],
    ["ignored", "pending_download", "thumbnail"],
    ["ignored", "pending_upload", "local"],
    ["conflict", null, "local"],
    ["pending_upload", null, "local"],
  ])("status %s accepting %s shows the %s", (sync_status, ignored_status, expected) => {
    const item = media({ sync_status, ignored_status });
    const src = mediaThumbnailSrc(item);
    expect(src.startsWith(expected === "thumbnail" ? item.thumbnail_url! : "asset:")).toBe(true);
  });

  it("falls back to updated_at as version when a hash is missing", () => {
    const item = media({ sync_status: "pending_upload", local_hash: null });
    expect(mediaThumbnailSrc(item)).toBe(local(item, item.updated_at));
    const remote = media({ local_modified_at: null, thumbnail_url: null, remote_hash: null });
    expect(mediaThumbnailSrc(remote)).toBe(`${remote.remote_url}?amrl_v=2024-05-02T10%3A00%3A00Z`);
  });

  it("uses the remote file when no local file is known", () => {
    const item = media({ sync_status: "pending_upload", local_modified_at: null });
    expect(mediaImageSrc(item)).toBe(`${item.remote_url}?amrl_v=sha256%3Aremote`);
  });

  it("is empty with neither a remote URL nor a local file", () => {
    const item = media({ sync_status: "error", remote_url: null, thumbnail_url: null, local_modified_at: null });
    expect(mediaThumbnailSrc(item)).toBe("");
  });
});

describe("paths", () => {
  const root = "/Users/me/Sync/";
  it.each([
    [{ remote_path: "/2024/05/cat.jpg/" }, "2024/05/cat.jpg"],
    [{ remote_path: "\\2024\\05\\cat.jpg" }, "2024/05/cat.jpg"],
    [{ remote_path: null, local_path: "/Users/me/Sync/Trash/cat.jpg" }, "cat.jpg"],
    [{ remote_path: null, local_path: "/Users/me/Sync/Trash/Trash/cat.jpg" }, "Trash/cat.jpg"],
    [{ remote_path: null, local_path: "/Users/me/Sync/trash/cat.jpg" }, "trash/cat.jpg"],
    [{ remote_path: null, local_path: "\\Users\\me\\Sync\\2024\\cat.jpg" }, "2024/cat.jpg"],
    [{ remote_path: "", local_path: "/Users/me/Sync2/cat.jpg" }, "cat.jpg"],
    [{ remote_path: null, local_path: "/Users/me/Sync" }, ""],
    [{ remote_path: null, local_path: null }, "cat.jpg"],
  ])("%o → %s", (fields, expected) => {
    expect(relativeMediaPath(media(fields), root)).toBe(expected);
  });

  it("takes the file name when no site is selected", () => {
    expect(relativeMediaPath(media({ remote_path: null, local_path: "/Users/me/Sync/a/cat.jpg" }), null)).toBe("cat.jpg");
  });

  it.each([
    [{ remote_path: null, local_path: "/a/b/c/d/e/Sync" }, "/a/b/c/d/e/Sync", "c/d/e/Sync"],
    [{ remote_path: null, local_path: "C:\\Sync" }, "C:\\Sync", "C:/Sync"],
    [{ remote_path: null, local_path: null, filename: "" }, root, "Not mapped"],
    [{ remote_path: "2024/cat.jpg" }, root, "2024/cat.jpg"],
  ])("display path of %o under %s → %s", (fields, siteRoot, expected) => {
    expect(displayPath(media(fields), siteRoot)).toBe(expected);
  });

  it("follows the selected site without being rebuilt", () => {
    const site = ref<SiteRecord | null>({ local_root: "/A" } as SiteRecord);
    const preview = useMediaPreview(site);
    const item = media({ remote_path: null, local_path: "/B/x/cat.jpg" });
    expect(preview.relativeMediaPath(item)).toBe("cat.jpg");
    site.value = { local_root: "/B" } as SiteRecord;
    expect(preview.relativeMediaPath(item)).toBe("x/cat.jpg");
  });
});

describe("status table", () => {
  it.each([
    ["synced", "Synced", "emerald", CircleCheck],
    ["pending_upload", "Local only", "lime", Monitor],
    ["pending_download", "Remote only", "cyan", Cloud],
    ["pending_replace", "Changed locally", "blue", Replace],
    ["pending_delete", "Removed locally", "amber", FileXCorner],
    ["deleted_on_remote", "Deleted in WordPress", "orange", CircleAlert],
    ["conflict", "Conflict", "amber", TriangleAlert],
    ["error", "Error", "red", CircleAlert],
    ["trashed", "Trashed", "zinc", Trash2],
    ["ignored", "Accepted", "emerald", CircleCheck],
    ["pending_review", "pending review", "muted", RefreshCw],
    ["constructor", "constructor", "muted", RefreshCw],
  ])("%s", (status, label, family, icon) => {
    expect(statusLabel(status)).toBe(label);
    expect(statusBadgeClass(status)).toContain(family);
    expect(statusIcon(status)).toBe(icon);
  });

  it("shows an accepted difference with its own icon and colour, without breathing", () => {
    const accepted = media({ sync_status: "ignored", ignored_status: "pending_upload" });
    expect(statusIconOf(accepted)).toBe(Monitor);
    expect(statusIconClassOf(accepted)).toBe(statusColorClass("pending_upload"));
    expect(statusBadgeClass("ignored")).toContain("emerald");
  });

  it.each([
    ["pending_delete", true],
    ["deleted_on_remote", true],
    ["conflict", false],
    ["error", false],
    ["synced", false],
  ])("%s breathes: %s", (sync_status, breathes) => {
    expect(statusIconClassOf(media({ sync_status })).includes("animate-status-breathe")).toBe(breathes);
  });
});

describe("formatters", () => {
  it.each([
    [null, "0 B"],
    [0, "0 B"],
    [512, "512 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1024 * 1024, "1.0 MB"],
    [5 * 1024 ** 4, "5120.0 GB"],
  ])("bytes %s → %s", (bytes, expected) => {
    expect(formatBytes(bytes)).toBe(expected);
  });

  it.each([
    [0, "0"],
    [999, "999"],
    [1000, "1k"],
    [1499, "1.5k"],
    [1500, "1.5k"],
    [15300, "15k"],
    [999_999, "1000k"],
    [2_500_000, "2.5m"],
    [3_000_000_000, "3b"],
  ])("count %s → %s", (count, expected) => {
    expect(formatCount(count)).toBe(expected);
  });

  it("keeps a time that does not parse and shortens one that does", () => {
    expect(formatEventTime("not a time")).toBe("not a time");
    const shown = formatEventTime("2024-05-03T14:07:09Z");
    expect(shown).not.toContain("2024");
    expect(shown).toMatch(/07/);
    expect(shown).not.toMatch(/:09/);
  });

  it.each([
    ["local_media_added", "Local Media Added"],
    ["__remote__trashed_", "Remote Trashed"],
    ["", ""],
  ])("title case of %s", (text, expected) => {
    expect(titleCaseWords(text)).toBe(expected);
  });
});

describe("the grid's list", () => {
  const items = [
    media({ id: "cat", filename: "cat.jpg", remote_path: "2024/05/cat.jpg" }),
    media({ id: "dog", filename: "Dog.PNG", remote_path: null, local_path: "/sync/pets/Dog.PNG", alt_text: "A brown puppy" }),
    media({ id: "gone", filename: "gone.jpg", remote_path: "gone.jpg", sync_status: "deleted_on_remote" }),
    media({ id: "binned", filename: "binned.jpg", remote_path: "binned.jpg", sync_status: "trashed" }),
    media({ id: "ok", filename: "ok.jpg", remote_path: "ok.jpg", sync_status: "ignored", ignored_status: "pending_upload" }),
  ];
  const ids = (view: string, statusFilter: string, query: string) =>
    filterMedia(items, { view, statusFilter, query, localRoot: "/sync" }).map((item) => item.id);

  it.each([
    ["library", "all", "", ["cat", "dog", "gone", "ok"]],
    ["trash", "all", "", ["binned"]],
    ["library", "all", "  DOG ", ["dog"]],
    ["library", "all", "puppy", ["dog"]],
    ["library", "all", "pets/", ["dog"]],
    ["library", "all", "2024/05", ["cat"]],
    ["library", "ignored", "", ["ok"]],
    ["library", "pending_upload", "", []],
    ["trash", "all", "cat", []],
  ])("%s view, status %s, search %j", (view, statusFilter, query, expected) => {
    expect(ids(view, statusFilter, query)).toEqual(expected);
  });
});
