// Connecting a WordPress site: the folder picker and the flow that connects, selects and loads
// the new site.
import { openDialog } from "@/bridge/shell";
import type { AppState } from "@/app-state";
import type { SiteRecord } from "@/state/records";

/** Puts the picked folder into the form; a cancelled or failed picker leaves the field as it was. */
export async function chooseSyncFolder(app: AppState): Promise<void> {
  let picked: string | null;
  try {
    picked = await openDialog({ directory: true, multiple: false, title: "Choose sync folder" });
  } catch {
    return;
  }
  if (typeof picked === "string") app.connectForm.local_root = picked;
}

/**
 * Connects the site of the form, then selects it, loads its settings, fetches its media from
 * WordPress once and shows its library. A failure stops the flow where it happened and reaches
 * the caller after its toast.
 */
export async function submitConnect(app: AppState): Promise<void> {
  // The connect and the new site's first loads go ahead of a pulse under way.
  const site = await app.runCommand<SiteRecord>("connect_site", { input: { ...app.connectForm } }, "Connecting WordPress", {
    ahead: true,
  });
  app.sites = [...app.sites, site];
  // The list, the activity page and the settings shown were the previous site's: nothing may act
  // on them in the new site's name while its own are fetched.
  app.setSelectedSite(site.id);
  app.connectForm.application_password = "";
  app.connectDialogOpen = false;
  await app.loadSiteSettings(site.id);
  if (app.selectedSiteId !== site.id) return;
  await app.refreshWordPress({ ahead: true });
  if (app.selectedSiteId !== site.id) return;
  app.currentView = "library";
}
