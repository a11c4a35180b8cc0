// The automatic push and pull flags of a settings record's `auto_sync_mode`.
import { computed, toValue, type ComputedRef, type MaybeRefOrGetter } from "vue";

export interface AutoSyncMode {
  autoPushEnabled: ComputedRef<boolean>;
  autoPullEnabled: ComputedRef<boolean>;
}

export function useAutoSyncMode(settings: MaybeRefOrGetter<{ auto_sync_mode: string } | null | undefined>): AutoSyncMode {
  const mode = () => toValue(settings)?.auto_sync_mode ?? "off";
  return {
    autoPushEnabled: computed(() => mode() === "push" || mode() === "push_pull"),
    autoPullEnabled: computed(() => mode() === "pull" || mode() === "push_pull"),
  };
}
