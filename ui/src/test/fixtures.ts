// Small records for tests.
import type { MediaItem, SiteRecord, SiteSettings, SyncEventPage } from "@/state/records";

export function mediaItem(fields: Partial<MediaItem> & { id: string }): MediaItem {
  return {
    site_id: "site-1",
    wp_attachment_id: null,
    local_path: null,
    remote_path: null,
    remote_url: null,
    thumbnail_url: null,
    filename: `${fields.id}.jpg`,
    mime_type: "image/jpeg",
    file_hash: null,
    local_hash: null,
    remote_hash: null,
    ignored_local_hash: null,
    ignored_remote_hash: null,
    ignored_status: null,
    ignored_at: null,
    filesize: null,
    local_modified_at: null,
    remote_modified_at: null,
    last_synced_at: null,
    sync_status: "synced",
    conflict_state: null,
    alt_text: "",
    caption: "",
    description: "",
    width: null,
    height: null,
    created_at: "2026-01-01T00:00:00Z",
    updated_at: "2026-01-01T00:00:00Z",
    ...fields,
  };
}

export function site(id: string, fields: Partial<SiteRecord> = {}): SiteRecord {
  return {
    id,
    name: `Site ${id}`,
    url: `https://${id}.example`,
    local_root: `/sync/${id}`,
    username: "editor",
    site_icon_url: null,
    created_at: "2026-01-01T00:00:00Z",
    updated_at: "2026-01-01T00:00:00Z",
    ...fields,
  };
}

export function settings(siteId: string, fields: Partial<SiteSettings> = {}): SiteSettings {
  return {
    site_id: siteId,
    auto_sync_mode: "push",
    local_delete_behavior: "ask",
    remote_delete_behavior: "ask",
    remote_refresh_interval_seconds: 10,
    created_at: "2026-01-01T00:00:00Z",
    updated_at: "2026-01-01T00:00:00Z",
    ...fields,
  };
}

export function eventPage(fields: Partial<SyncEventPage> = {}): SyncEventPage {
  return { items: [], page: 1, per_page: 25, total: 0, total_pages: 1, ...fields };
}
