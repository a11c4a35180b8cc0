// The "Meta" tab's form: filled from the item shown in the details panel, saved to WordPress.
import { watch } from "vue";
import { toast } from "vue-sonner";
import { hasAttachment, isTrashed, type AppState } from "@/app-state";
import type { MediaItem, MetadataInput } from "@/state/records";

const metadataOf = (item: MediaItem | null): MetadataInput => ({
  alt_text: item?.alt_text ?? "",
  caption: item?.caption ?? "",
  description: item?.description ?? "",
});

const sameMetadata = (a: MetadataInput, b: MetadataInput): boolean =>
  a.alt_text === b.alt_text && a.caption === b.caption && a.description === b.description;

export function canSaveMetadata(app: Pick<AppState, "isBusy">, item: MediaItem | null): boolean {
  return item !== null && !app.isBusy && hasAttachment(item) && !isTrashed(item);
}

// Refills the form whenever another item is shown (empty when none). A fresh copy of the same
// item, as every refresh and pulse brings, refills it only while the user has not changed it:
// text typed and not yet saved is kept.
export function watchMetadataForm(app: AppState): void {
  watch(
    () => app.detailItem,
    (item, previous) => {
      const edited = previous != null && !sameMetadata(app.metadataForm, metadataOf(previous));
      if (item && previous && item.id === previous.id && edited) return;
      app.metadataForm = metadataOf(item);
    },
    { immediate: true },
  );
}

export async function saveMetadata(app: AppState): Promise<void> {
  const item = app.detailItem;
  if (!item) return;
  let saved: MediaItem;
  try {
    saved = await app.runCommand<MediaItem>(
      "update_metadata",
      { siteId: item.site_id, mediaItemId: item.id, metadata: { ...app.metadataForm } },
      "Saving metadata",
    );
  } catch {
    return; // "Action failed" is shown; the form keeps what the user typed.
  }
  app.upsertMediaItem(saved);
  if (app.detailItem?.id === saved.id) app.metadataForm = metadataOf(saved);
  toast.success("Metadata saved");
  await app.reloadEvents().catch(() => undefined);
}
