// The site settings form: its choices, when it differs from the saved copy, the interval field's
// input rule, Reset and Save.
import { computed, type ComputedRef } from "vue";
import { toast } from "vue-sonner";
import { maxRefreshIntervalSeconds, minRefreshIntervalSeconds, type AppState } from "@/app-state";
import type { SiteSettings, SiteSettingsInput } from "@/state/records";

export interface Choice {
  value: string;
  label: string;
}

export const autoSyncModeChoices: readonly Choice[] = [
  { value: "off", label: "No auto sync" },
  { value: "push", label: "Auto push" },
  { value: "pull", label: "Auto pull" },
  { value: "push_pull", label: "Auto push and pull" },
];

export const localDeleteChoices: readonly Choice[] = [
  { value: "ask", label: "Ask before changing WordPress" },
  { value: "download_again", label: "Download it again" },
  { value: "trash_remote", label: "Move WordPress attachment to trash" },
];

export const remoteDeleteChoices: readonly Choice[] = [
  { value: "ask", label: "Ask before deleting local copy" },
  { value: "delete_local", label: "Delete local copy automatically" },
  { value: "keep_local", label: "Keep local copy as local only" },
];

const formFields = [
  "auto_sync_mode",
  "local_delete_behavior",
  "remote_delete_behavior",
  "remote_refresh_interval_seconds",
] as const satisfies readonly (keyof SiteSettingsInput)[];

export function formDiffers(form: SiteSettingsInput, saved: SiteSettings | null): boolean {
  return saved !== null && formFields.some((field) => form[field] !== saved[field]);
}

export function intervalOutOfBounds(seconds: number): boolean {
  return seconds < minRefreshIntervalSeconds || seconds > maxRefreshIntervalSeconds;
}

/** The interval field's value as a whole number, or null when it is no finite number. */
export function intervalFromInput(value: string | number): number | null {
  const number = typeof value === "number" ? value : Number(value);
  return Number.isFinite(number) ? Math.trunc(number) : null;
}

export interface SiteSettingsForm {
  settingsDirty: ComputedRef<boolean>;
  // The site's saved settings could not be loaded: the form holds the defaults, Save stores what
  // it shows and Reset loads the saved settings again.
  settingsLoadFailed: ComputedRef<boolean>;
  intervalOutOfRange: ComputedRef<boolean>;
  setIntervalInput(value: string | number): void;
  resetSiteSettings(): void;
  saveSiteSettings(): Promise<void>;
}

export function useSiteSettingsForm(app: AppState): SiteSettingsForm {
  return {
    settingsDirty: computed(() => formDiffers(app.settingsForm, app.savedSettings)),
    settingsLoadFailed: computed(() => app.savedSettings === null && app.settingsLoadError !== ""),
    intervalOutOfRange: computed(() => intervalOutOfBounds(app.settingsForm.remote_refresh_interval_seconds)),
    setIntervalInput(value) {
      const seconds = intervalFromInput(value);
      if (seconds !== null) app.settingsForm.remote_refresh_interval_seconds = seconds;
    },
    resetSiteSettings() {
      if (app.savedSettings) app.applySavedSettings(app.savedSettings);
      else if (app.selectedSiteId && app.settingsLoadError) app.loadSiteSettings(app.selectedSiteId).catch(() => undefined);
    },
    async saveSiteSettings() {
      const siteId = app.selectedSiteId;
      if (!siteId) return;
      const saved = await app.runCommand<SiteSettings>(
        "update_site_settings",
        { siteId, input: { ...app.settingsForm } },
        "Saving site settings",
        { ahead: true },
      );
      // A site selected meanwhile has its own settings loaded; these belong to the other one.
      if (app.selectedSiteId === siteId) app.applySavedSettings(saved);
      toast.success("Site settings saved");
    },
  };
}
