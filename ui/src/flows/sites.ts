// Loading the sites, selecting one and loading its media, activity and settings; switching
// views; the start-up sequence at mount and the teardown.
import { reconcileList } from "@/lib/reconcile";
import { applyMediaChanges, isMediaChanges, keepOnly } from "@/lib/media-changes";
import { fetchListParts, fetchesLargeAnswers, openPath } from "@/bridge/shell";
import { defaultSettingsForm } from "@/state/core";
import type { AppState, SiteFlows, ViewName } from "@/state/types";
import type { MediaChanges, MediaItem, SiteRecord, SiteSettings, SyncEventPage } from "@/state/records";

// Rows in the first part of a site's list (a screenful of cards and more), and in each part after.
export const firstMediaPartRows = 300;
export const mediaPartRows = 2000;

export function createSiteFlows(app: AppState): SiteFlows {
  // A whole-list answer belongs to the site it was asked for: it replaces the list only while
  // that site is still the selected one. Unchanged items keep their objects (an idle pulse
  // changes nothing on screen); an answer equal to the list shown still runs the check of
  // local deletions that every answer runs.
  function applyMediaList(siteId: string, items: MediaItem[]): boolean {
    if (siteId === "" || app.selectedSiteId !== siteId) return false;
    const next = reconcileList(app.mediaItems, items);
    if (next === app.mediaItems) app.checkLocalDeletions();
    else app.mediaItems = next;
    app.pruneSelection();
    return true;
  }

  function mediaSince(siteId: string): number {
    const held = app.timers.mediaCounter;
    return held.siteId === siteId ? held.value : 0;
  }

  // An answer asked with `since`: a whole list (an answer without a counter leaves the one held),
  // or the changes since, part after part, each shown as it arrives. The counter of the first part
  // is held once every part is in: whatever changed while the parts were read comes again with
  // the next answer.
  async function applyMediaAnswer(siteId: string, since: number, answer: MediaItem[] | MediaChanges): Promise<boolean> {
    if (!isMediaChanges(answer)) return applyMediaList(siteId, answer);
    const seen = answer.full ? new Set<string>() : null;
    const before = app.mediaItems;
    // A page that fetches its lists asks for each part as soon as the one before names its end.
    const fetched =
      fetchesLargeAnswers() && answer.next !== null
        ? fetchListParts<MediaChanges>("list_media", { siteId, since, limit: mediaPartRows }, answer.next)
        : null;
    let part = answer;
    try {
      for (;;) {
        if (siteId === "" || app.selectedSiteId !== siteId) return false;
        if (seen) for (const item of part.changed) seen.add(item.id);
        app.mediaItems = applyMediaChanges(app.mediaItems, part);
        if (part.next === null) break;
        if (fetched) {
          const read = await fetched.next();
          if (read.done) break;
          part = read.value;
          continue;
        }
        part = await app.runCommand<MediaChanges>(
          "list_media",
          { siteId, since, after: part.next, limit: mediaPartRows },
          "Loading media",
          { quiet: true },
        );
      }
    } finally {
      await fetched?.return(undefined);
    }
    if (seen) app.mediaItems = keepOnly(app.mediaItems, seen);
    if (app.mediaItems === before) app.checkLocalDeletions();
    app.timers.mediaCounter = { siteId, value: answer.change_counter };
    app.pruneSelection();
    return true;
  }

  // The state that belongs to one site: emptied when another site is selected, so that nothing
  // acts on the previous site's list or settings while the new one loads.
  function forgetSiteData(): void {
    app.mediaItems = [];
    app.timers.mediaCounter = { siteId: "", value: 0 };
    app.events = [];
    app.eventPage = 1;
    app.eventTotal = 0;
    app.eventTotalPages = 1;
    app.savedSettings = null;
    // The form shows the defaults, not the previous site's values, until this site's own arrive.
    app.settingsForm = defaultSettingsForm();
    app.settingsLoadError = "";
    app.forgetSyncFolderProblem();
  }

  // Makes the site the selected one; another site's list, activity, settings and selection are
  // dropped at once, so that nothing shows or acts on them in this site's name.
  function setSelectedSite(siteId: string): void {
    if (app.selectedSiteId !== siteId) {
      app.selectedSiteId = siteId;
      forgetSiteData();
    }
    app.clearSelection();
  }

  // A site's loads are sent at once, beside a pulse under way: the user waits on them.
  const ahead = { ahead: true } as const;

  // The site's settings alone (a connect, the settings view's Reset after a failed load), applied
  // when they arrive if the site is still selected. A failed load is kept (`settingsLoadError`)
  // so that the settings view can say so and still save and reset.
  async function loadSiteSettings(siteId: string): Promise<void> {
    let settings: SiteSettings;
    try {
      settings = await app.runCommand<SiteSettings>("get_site_settings", { siteId }, "Loading settings", ahead);
    } catch (error) {
      if (app.selectedSiteId === siteId) app.settingsLoadError = app.errorText(error);
      throw error;
    }
    if (app.selectedSiteId === siteId) applySavedSettings(settings);
  }

  // The list, the activity page and the settings, applied together or not at all: when one load
  // fails, the others' answers are dropped too, and what was shown stays.
  async function loadSelectedSite(): Promise<void> {
    const siteId = app.selectedSiteId;
    if (!siteId) {
      forgetSiteData();
      app.clearSelection();
      return;
    }
    app.eventPage = 1;
    const since = mediaSince(siteId);
    const [media, events, settings] = await Promise.allSettled([
      app.runCommand<MediaItem[] | MediaChanges>(
        "list_media",
        { siteId, since, limit: firstMediaPartRows },
        "Loading media",
        ahead,
      ),
      app.runCommand<SyncEventPage>("list_events", app.eventListArgs(), "Loading activity", ahead),
      app.runCommand<SiteSettings>("get_site_settings", { siteId }, "Loading settings", ahead),
    ]);
    const stillSelected = app.selectedSiteId === siteId;
    for (const result of [media, events, settings]) {
      if (result.status === "fulfilled") continue;
      // The settings view says why this site's saved settings are not shown.
      if (stillSelected) app.settingsLoadError = app.errorText(result.reason);
      throw result.reason;
    }
    if (!stillSelected) return;
    app.applyEventPage((events as PromiseFulfilledResult<SyncEventPage>).value);
    applySavedSettings((settings as PromiseFulfilledResult<SiteSettings>).value);
    // The list's first part shows with the rest of the load; its further parts follow.
    const answer = (media as PromiseFulfilledResult<MediaItem[] | MediaChanges>).value;
    if (isMediaChanges(answer)) {
      await applyMediaAnswer(siteId, since, answer);
    } else {
      app.mediaItems = reconcileList(app.mediaItems, answer);
      app.pruneSelection();
    }
  }

  function applySavedSettings(settings: SiteSettings): void {
    app.savedSettings = settings;
    app.settingsLoadError = "";
    app.settingsForm = {
      auto_sync_mode: settings.auto_sync_mode,
      local_delete_behavior: settings.local_delete_behavior,
      remote_delete_behavior: settings.remote_delete_behavior,
      remote_refresh_interval_seconds: settings.remote_refresh_interval_seconds,
    };
    app.restartRemotePulse();
  }

  async function selectSite(siteId: string): Promise<void> {
    app.siteSwitcherOpen = false;
    setSelectedSite(siteId);
    await loadSelectedSite();
    if (app.selectedSiteId === siteId) void app.localPulse();
  }

  async function updateSiteIcons(): Promise<void> {
    if (app.sites.length === 0) return;
    let refreshed: SiteRecord[];
    try {
      refreshed = await app.runCommand<SiteRecord[]>("refresh_site_icons", undefined, "Refreshing site icons", {
        quiet: true,
      });
    } catch {
      return; // The icons stay as they were.
    }
    // The icons are fetched over the network: a site connected or removed meanwhile keeps its
    // place in the list, or stays gone, whatever the answer listed.
    const byId = new Map(refreshed.map((entry) => [entry.id, entry]));
    app.sites = app.sites.map((entry) => byId.get(entry.id) ?? entry);
  }

  async function loadSites(): Promise<void> {
    app.sites = await app.runCommand<SiteRecord[]>("list_sites", undefined, "Loading sites");
    try {
      if (!app.selectedSiteId && app.sites.length > 0) await selectSite(app.sites[0].id);
    } finally {
      void updateSiteIcons();
    }
  }

  async function openSiteSettings(siteId: string): Promise<void> {
    if (siteId !== app.selectedSiteId) await selectSite(siteId);
    if (app.selectedSiteId === siteId) app.currentView = "site-settings";
  }

  function setView(view: ViewName): void {
    app.currentView = view;
    if (view === "trash") app.statusFilter = "all";
    app.clearSelection();
  }

  function openConnectDialog(): void {
    app.siteSwitcherOpen = false;
    app.connectDialogOpen = true;
  }

  async function openSyncFolder(): Promise<void> {
    const site = app.selectedSite;
    if (!site) return;
    try {
      await openPath(site.local_root);
    } catch {
      // Nothing to tell: the folder simply does not open.
    }
  }

  // Mount: the sites and the first site's load, then the drop listener and both pulse timers.
  // The listener and the timers start even when the load failed (its toast has shown), so the
  // window keeps working once the cause goes away.
  async function startUp(): Promise<void> {
    try {
      await loadSites();
    } catch {
      // Reported by its toast.
    }
    if (app.timers.tornDown) return;
    await app.listenForFileDrops();
    if (app.timers.tornDown) {
      app.timers.dropListenerRelease?.();
      app.timers.dropListenerRelease = undefined;
      return;
    }
    app.startLocalPulse();
    app.startRemotePulse();
  }

  function tearDown(): void {
    const timers = app.timers;
    timers.tornDown = true;
    timers.dropListenerRelease?.();
    timers.dropListenerRelease = undefined;
    if (timers.localPulseTimer !== undefined) clearInterval(timers.localPulseTimer);
    if (timers.remotePulseTimer !== undefined) clearInterval(timers.remotePulseTimer);
    if (timers.progressClearTimer !== undefined) clearTimeout(timers.progressClearTimer);
    timers.localPulseTimer = timers.remotePulseTimer = timers.progressClearTimer = undefined;
    app.clearProgressTickers();
  }

  return {
    loadSites,
    updateSiteIcons,
    selectSite,
    openSiteSettings,
    loadSelectedSite,
    loadSiteSettings,
    setSelectedSite,
    applySavedSettings,
    applyMediaList,
    mediaSince,
    applyMediaAnswer,
    setView,
    openConnectDialog,
    openSyncFolder,
    startUp,
    tearDown,
  };
}
