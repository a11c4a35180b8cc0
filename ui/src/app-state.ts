// The page's state with its flows: `createAppState` builds it once for `App`, which provides it
// under `appStateKey`; components take it with `useAppState`. This is the one module that knows
// both the state and the flows: it sits above both, and nothing below it imports it.
import { inject, watch, type InjectionKey } from "vue";
import { createStateCore } from "./state/core";
import type { AppState } from "./state/types";
import { createSiteFlows } from "@/flows/sites";
import { createPulseFlows } from "@/flows/pulses";
import { createProgressDerived, createProgressFlows } from "@/flows/progress";
import { createBatchFlows } from "@/flows/batches";
import { createReplacementFlows } from "@/flows/replacement";
import { createMediaActions } from "@/flows/media-actions";
import { createLocalDeletionDerived, createLocalDeletionFlows } from "@/flows/local-deletions";
import { createSyncFolderFlows } from "@/flows/sync-folder";
import { createAutomaticFailureFlows } from "@/flows/automatic-failures";

// What components read from here besides the state itself.
export * from "./state/types";
export * from "./state/items";
export { defaultSettingsForm } from "./state/core";
export type { ConnectSiteInput, MediaItem, MetadataInput, SiteRecord, SiteSettings, SiteSettingsInput, SyncEvent, SyncEventPage } from "./state/records";

export function createAppState(): AppState {
  const { app, extend } = createStateCore();
  extend(createProgressDerived(app), createLocalDeletionDerived(app));
  extend(
    createSiteFlows(app),
    createPulseFlows(app),
    createProgressFlows(app),
    createBatchFlows(app),
    createReplacementFlows(app),
    createMediaActions(app),
    createSyncFolderFlows(app),
    createAutomaticFailureFlows(app),
  );
  extend(createLocalDeletionFlows(app));
  // The panel's popover closes with the panel.
  watch(
    () => app.detailsPanelVisible,
    (visible) => {
      if (!visible) app.mediaActionsOpen = false;
    },
  );
  return app;
}

export const appStateKey: InjectionKey<AppState> = Symbol("appState");

export function useAppState(): AppState {
  const app = inject(appStateKey);
  if (!app) throw new Error("The interface state is not provided");
  return app;
}
