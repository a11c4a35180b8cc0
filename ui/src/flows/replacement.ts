// Replacing a linked item's file with another file from disk, asking first when an image must be
// converted to the item's format, and refusing a difference that cannot be converted.
import { toast } from "vue-sonner";
import { openDialog } from "@/bridge/shell";
import { isImage } from "@/lib/presentation";
import type { AppState, ReplacementFlows } from "@/state/types";
import type { MediaItem } from "@/state/records";

// The lower-case text after the last "." of a path's last component; empty without a ".".
export function fileExtension(pathOrName: string): string {
  const name = pathOrName.split(/[/\\]/).pop() ?? "";
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : name.slice(dot + 1).toLowerCase();
}

export function normalizeExtension(extension: string): string {
  return extension === "jpg" ? "jpeg" : extension;
}

// True only when both extensions are known and differ, "jpg" and "jpeg" counting as one.
export function extensionsDiffer(itemFilename: string, chosenPath: string): boolean {
  const target = fileExtension(itemFilename);
  const source = fileExtension(chosenPath);
  return target !== "" && source !== "" && normalizeExtension(target) !== normalizeExtension(source);
}

const convertibleExtensions: ReadonlySet<string> = new Set(["jpg", "jpeg", "png", "webp"]);

export function isConvertibleExtension(extension: string): boolean {
  return convertibleExtensions.has(extension);
}

export function createReplacementFlows(app: AppState): ReplacementFlows {
  async function chooseReplacement(item: MediaItem): Promise<void> {
    if (app.heldBackByFolder()) return;
    let path: string | null;
    try {
      path = await openDialog({ title: "Choose replacement file", directory: false, multiple: false });
    } catch (error) {
      toast.error("Action failed", { description: app.errorText(error) });
      return;
    }
    if (!path) return;
    if (!extensionsDiffer(item.filename, path)) return replaceItem(item, path, false);
    const targetExtension = fileExtension(item.filename);
    const sourceExtension = fileExtension(path);
    if (isImage(item) && isConvertibleExtension(sourceExtension) && isConvertibleExtension(targetExtension)) {
      app.pendingConversion = { item, path, sourceExtension, targetExtension };
      app.conversionDialogOpen = true;
      return;
    }
    toast.error("Choose a compatible image file", {
      description: "This format cannot be converted automatically. Add it as new media instead.",
    });
  }

  async function replaceItem(item: MediaItem, path: string, allowConversion: boolean): Promise<void> {
    if (app.heldBackByFolder()) return;
    let replaced: MediaItem;
    try {
      replaced = await app.runCommand<MediaItem>(
        "replace_remote",
        { siteId: item.site_id, mediaItemId: item.id, replacementPath: path, allowConversion },
        `Replacing ${item.filename}`,
      );
    } catch {
      return; // Its toast has shown.
    }
    app.upsertMediaItem(replaced);
    toast.success("File replaced", { description: `${replaced.filename} was updated in WordPress and locally.` });
    // A replacement can remove other items (the chosen file when it lay in the folder, the
    // unscaled original of a "-scaled" image), so the whole list is read again.
    try {
      await app.reloadMedia(item.site_id);
    } catch {
      return;
    }
    if (app.selectedSiteId !== item.site_id) return;
    app.selectOnly(replaced.id);
    await app.reloadEvents().catch(() => undefined);
  }

  async function approveConversion(): Promise<void> {
    const pending = app.pendingConversion;
    if (!pending) return;
    app.pendingConversion = null;
    app.conversionDialogOpen = false;
    await replaceItem(pending.item, pending.path, true);
  }

  function cancelConversion(): void {
    app.pendingConversion = null;
    app.conversionDialogOpen = false;
  }

  function setConversionDialogOpen(open: boolean): void {
    app.conversionDialogOpen = open;
    if (!open) app.pendingConversion = null;
  }

  async function replaceDetailItem(): Promise<void> {
    app.mediaActionsOpen = false;
    const item = app.detailItem;
    if (item) await chooseReplacement(item);
  }

  return { chooseReplacement, replaceItem, approveConversion, cancelConversion, setConversionDialogOpen, replaceDetailItem };
}
