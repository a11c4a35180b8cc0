// Failures of the automatic runs. The pulses run quietly, so a site that refuses the password or
// cannot be reached would otherwise look as if all were in step. A failure shows one toast that
// names the site and the cause in words, with the command's own message below; the same cause
// is not shown again until a run of that pulse has succeeded or the cause has changed. A sync
// folder that cannot be read has its own toast (see sync-folder.ts).
import { toast } from "vue-sonner";
import type { AppState, AutomaticFailureFlows, PulseKind } from "@/state/types";
import { namesMovedSite } from "@/state/items";
import { isSyncFolderFailure } from "./sync-folder";

export interface FailureCause {
  // What makes two failures the same cause.
  key: string;
  // The cause in words, for the toast's title; empty where the message says all there is.
  words: string;
}

const wordPressStatus = /\bWordPress returned HTTP (\d{3})\b/;
const unreachable = /\b(error sending request|connection stalled)\b/;
const addressTail = / for url \(.*\)$/s;

// The advice names what this window offers: the site's folder belongs to the connected site, so
// connecting it again (with a new password, or at a new address) takes removing it first, which
// leaves its files where they are for the new connection to take up.
export function automaticFailureCause(text: string): FailureCause {
  if (namesMovedSite(text)) {
    return {
      key: "moved",
      words: "the site moved to another address; remove the site and connect it at the new address, which keeps its files",
    };
  }
  const status = wordPressStatus.exec(text)?.[1];
  if (status === "401" || status === "403") {
    return {
      key: "refused",
      words:
        "the user name or application password was refused; check them in WordPress, and where a new password is needed, remove the site and connect it again, which keeps its files",
    };
  }
  if (status) return { key: `status ${status}`, words: `WordPress answered with an error (HTTP ${status})` };
  if (unreachable.test(text)) return { key: "unreachable", words: "the site could not be reached" };
  // Any other message is its own cause; the address a transfer failed on is not part of it.
  return { key: `message ${text.replace(addressTail, "")}`, words: "" };
}

export function createAutomaticFailureFlows(app: AppState): AutomaticFailureFlows {
  // Per site, the cause each pulse last failed with; a pulse that succeeds leaves it.
  const failures = new Map<string, Map<PulseKind, string>>();
  const toastId = (siteId: string): string => `automatic-failure:${siteId}`;

  function siteName(siteId: string): string {
    const site = app.sites.find((entry) => entry.id === siteId);
    return site?.name || site?.url || "the site";
  }

  // A failure for a site no longer selected belongs to no view shown and changes nothing.
  function noteAutomaticFailure(siteId: string, kind: PulseKind, error: unknown): void {
    const text = app.errorText(error);
    if (siteId === "" || app.selectedSiteId !== siteId || isSyncFolderFailure(text)) return;
    const cause = automaticFailureCause(text);
    const causes = failures.get(siteId) ?? new Map<PulseKind, string>();
    failures.set(siteId, causes);
    const alreadyShown = [...causes.values()].includes(cause.key);
    causes.set(kind, cause.key);
    if (alreadyShown) return;
    const title = `Automatic sync of ${siteName(siteId)} failed${cause.words ? `: ${cause.words}` : ""}`;
    toast.error(title, { id: toastId(siteId), description: text, duration: Infinity });
  }

  function noteAutomaticSuccess(siteId: string, kind: PulseKind): void {
    if (app.selectedSiteId !== siteId) return;
    const causes = failures.get(siteId);
    if (!causes?.delete(kind) || causes.size > 0) return;
    failures.delete(siteId);
    toast.dismiss(toastId(siteId));
  }

  // A removed site's failures close with it: its advice was followed, or no longer applies.
  function forgetAutomaticFailures(siteId: string): void {
    failures.delete(siteId);
    toast.dismiss(toastId(siteId));
  }

  return { noteAutomaticFailure, noteAutomaticSuccess, forgetAutomaticFailures };
}
