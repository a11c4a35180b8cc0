// The two periodic pulses that keep the folder and the site in step, the refresh and scan they
// share with the user's buttons, and the window's drag-and-drop listener.
import { toast } from "vue-sonner";
import { onDragDropEvent } from "@/bridge/shell";
import type { AppState, PulseFlows, PulseKind, QuietOption, RunOptions } from "@/state/types";
import type { MediaChanges, MediaItem } from "@/state/records";
import { countText } from "./plural";

export const localPulseMilliseconds = 5000;

export function createPulseFlows(app: AppState): PulseFlows {
  const timers = app.timers;

  // The gate without the pulses' own flags: a site, no user action, no conversion waiting.
  function gateOpenBesidesPulses(): boolean {
    return app.selectedSiteId !== "" && !app.isBusy && !app.conversionDialogOpen && app.pendingConversion === null;
  }

  function pulseGateOpen(): boolean {
    return gateOpenBesidesPulses() && !timers.localPulseRunning && !timers.remotePulseRunning;
  }

  const flags: Record<PulseKind, "localPulseRunning" | "remotePulseRunning"> = {
    local: "localPulseRunning",
    remote: "remotePulseRunning",
  };

  // Runs one pulse's steps when the gate is open, its flag set throughout; a failure ends the
  // pulse, is told once per cause (see automatic-failures.ts), and the next tick tries again. Both timers start together at mount and tick
  // at multiples of 5 seconds, so the remote tick tends to come while the local pulse awaits its
  // answers: a tick turned away only because the other pulse runs is not lost but runs right
  // after that pulse, which keeps the remote refresh from starving.
  async function runPulse(kind: PulseKind, steps: () => Promise<void>): Promise<void> {
    if (!pulseGateOpen()) {
      const other = kind === "local" ? "remote" : "local";
      if (gateOpenBesidesPulses() && timers[flags[other]] && !timers[flags[kind]]) timers.deferredPulse = kind;
      return;
    }
    const siteId = app.selectedSiteId;
    timers[flags[kind]] = true;
    const run = steps().then(
      () => app.noteAutomaticSuccess(siteId, kind),
      (error) => app.noteAutomaticFailure(siteId, kind, error),
    );
    timers.runningPulse = run;
    try {
      await run;
    } finally {
      timers.runningPulse = null;
      timers[flags[kind]] = false;
      const deferred = timers.deferredPulse;
      timers.deferredPulse = null;
      if (timers.tornDown) return;
      if (deferred === "local") void localPulse();
      else if (deferred === "remote") void remotePulse();
    }
  }

  function localPulse(): Promise<void> {
    return runPulse("local", async () => {
      await scanLocalFiles({ quiet: true });
      if (app.automaticPush) await app.uploadLocalChanges({ quiet: true });
    });
  }

  function remotePulse(): Promise<void> {
    return runPulse("remote", async () => {
      await refreshWordPress({ quiet: true });
      // Nothing is written into, or sent from, a sync folder that cannot be read.
      if (app.syncFolderProblem) return;
      if (app.automaticPull) await app.downloadRemoteOnly({ quiet: true });
      if (app.automaticPush) await app.uploadLocalChanges({ quiet: true });
    });
  }

  function startLocalPulse(): void {
    if (timers.localPulseTimer !== undefined) clearInterval(timers.localPulseTimer);
    timers.localPulseTimer = setInterval(() => void localPulse(), localPulseMilliseconds);
  }

  function startRemotePulse(): void {
    if (timers.remotePulseTimer !== undefined) clearInterval(timers.remotePulseTimer);
    timers.remotePulseTimer = setInterval(() => void remotePulse(), app.remotePulseSeconds * 1000);
  }

  function restartRemotePulse(): void {
    if (timers.remotePulseTimer !== undefined) startRemotePulse();
  }

  // A command that fails because the site's sync folder cannot be read records that problem.
  async function watchingFolder<T>(siteId: string, quiet: boolean, command: () => Promise<T>): Promise<T> {
    try {
      return await command();
    } catch (error) {
      app.noteSyncFolderFailure(siteId, app.errorText(error), !quiet);
      throw error;
    }
  }

  async function refreshWordPress(options: RunOptions = {}): Promise<void> {
    const quiet = options.quiet ?? false;
    if (!quiet) app.viewFiltersOpen = false;
    const siteId = app.selectedSiteId;
    if (!siteId) return;
    const known = new Set(app.mediaItems.filter((item) => item.sync_status === "deleted_on_remote").map((item) => item.id));
    const since = app.mediaSince(siteId);
    const answer = await watchingFolder(siteId, quiet, () =>
      app.runCommand<MediaItem[] | MediaChanges>("refresh_remote_media", { siteId, since }, "Refreshing WordPress media", {
        quiet,
        ahead: options.ahead,
      }),
    );
    if (!(await app.applyMediaAnswer(siteId, since, answer))) return;
    const newlyDeleted = app.mediaItems.filter(
      (item) => item.sync_status === "deleted_on_remote" && !known.has(item.id),
    ).length;
    if (newlyDeleted > 0) {
      toast.warning(`${countText(newlyDeleted, "file")} deleted in WordPress`, {
        description: "Review their local copies in the library under the status Deleted in WordPress.",
        action: { label: "Show", onClick: () => showDeletedInWordPress() },
        // Its button stays within reach until the user closes it.
        duration: Infinity,
      });
    }
    await app.reloadEvents();
  }

  // The library with only the items deleted in WordPress, whose local copies wait for a choice.
  function showDeletedInWordPress(): void {
    app.setView("library");
    app.statusFilter = "deleted_on_remote";
  }

  async function scanLocalFiles(options: QuietOption = {}): Promise<void> {
    const quiet = options.quiet ?? false;
    if (!quiet) app.viewFiltersOpen = false;
    const siteId = app.selectedSiteId;
    if (!siteId) return;
    const since = app.mediaSince(siteId);
    const answer = await watchingFolder(siteId, quiet, () =>
      app.runCommand<MediaItem[] | MediaChanges>("scan_local_folder", { siteId, since }, "Scanning local folder", {
        quiet,
      }),
    );
    app.noteSyncFolderReadable(siteId);
    if (!(await app.applyMediaAnswer(siteId, since, answer))) return;
    await app.reloadEvents();
  }

  async function listenForFileDrops(): Promise<void> {
    try {
      timers.dropListenerRelease = await onDragDropEvent((event) => {
        if (event.type === "enter" || event.type === "over") {
          app.dropOverlayVisible = true;
        } else if (event.type === "leave") {
          app.dropOverlayVisible = false;
        } else {
          app.dropOverlayVisible = false;
          void app.importPaths(event.paths);
        }
      });
    } catch {
      // Without the listener no overlay shows and drops do nothing.
    }
  }

  return {
    pulseGateOpen,
    startLocalPulse,
    startRemotePulse,
    restartRemotePulse,
    localPulse,
    remotePulse,
    refreshWordPress,
    scanLocalFiles,
    listenForFileDrops,
  };
}
