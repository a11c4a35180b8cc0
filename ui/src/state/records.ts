// The records the core answers and the inputs it takes, with the field names of their JSON.
// Optional fields arrive as null.

export interface SiteRecord {
  id: string;
  name: string;
  url: string;
  local_root: string;
  username: string;
  site_icon_url: string | null;
  created_at: string;
  updated_at: string;
}

export interface SiteSettings {
  site_id: string;
  auto_sync_mode: string;
  local_delete_behavior: string;
  remote_delete_behavior: string;
  remote_refresh_interval_seconds: number;
  created_at: string;
  updated_at: string;
}

export interface MediaItem {
  id: string;
  site_id: string;
  wp_attachment_id: number | null;
  local_path: string | null;
  remote_path: string | null;
  remote_url: string | null;
  thumbnail_url: string | null;
  filename: string;
  mime_type: string | null;
  file_hash: string | null;
  local_hash: string | null;
  remote_hash: string | null;
  ignored_local_hash: string | null;
  ignored_remote_hash: string | null;
  ignored_status: string | null;
  ignored_at: string | null;
  filesize: number | null;
  local_modified_at: string | null;
  remote_modified_at: string | null;
  last_synced_at: string | null;
  sync_status: string;
  conflict_state: string | null;
  alt_text: string;
  caption: string;
  description: string;
  width: number | null;
  height: number | null;
  created_at: string;
  updated_at: string;
}

// What a command answers when the page gives the change counter it holds (lib/media-changes.ts).
export interface MediaChanges {
  // The store's counter when the answer was read: the list as of this value once applied.
  change_counter: number;
  // The rows are the whole list (the page gave 0): rows not among them are gone.
  full: boolean;
  // Rows inserted or changed since the counter given, in the list's order.
  changed: MediaItem[];
  // Ids of rows removed since the counter given.
  removed: string[];
  // Where the next part starts (the `after` of list_media); null on the last part.
  next: string | null;
}

export interface SyncEvent {
  id: string;
  site_id: string;
  media_item_id: string | null;
  event_type: string;
  status: string;
  message: string | null;
  created_at: string;
}

export interface SyncEventPage {
  items: SyncEvent[];
  page: number;
  per_page: number;
  total: number;
  total_pages: number;
}

export interface ConnectSiteInput {
  site_url: string;
  username: string;
  application_password: string;
  local_root: string;
}

export interface SiteSettingsInput {
  auto_sync_mode: string;
  local_delete_behavior: string;
  remote_delete_behavior: string;
  remote_refresh_interval_seconds: number;
}

export interface MetadataInput {
  alt_text: string;
  caption: string;
  description: string;
}

// The arguments of `list_events`.
export interface EventListArgs {
  siteId: string;
  page: number;
  perPage: number;
  query: string;
  source: string;
  action: string;
  [key: string]: unknown;
}
