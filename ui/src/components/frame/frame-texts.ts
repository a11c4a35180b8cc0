// The texts of the window frame: the header title, the site and account letters and lines, the
// status footer.
import type { SiteRecord } from "@/state/records";
import type { ViewName } from "@/app-state";

/** The first character of the trimmed text in upper case; "W" when nothing is left. */
export function initialLetter(text: string): string {
  const first = [...text.trim()][0];
  return first === undefined ? "W" : first.toUpperCase();
}

export function siteAvatarLetter(site: Pick<SiteRecord, "name" | "url"> | null | undefined): string {
  if (site?.name) return initialLetter(site.name);
  if (site?.url) return initialLetter(site.url);
  return initialLetter("WP");
}

export function headerTitle(view: ViewName | string, site: SiteRecord | null): string {
  switch (view) {
    case "app-settings":
      return "App Settings";
    case "site-settings":
      return site ? `${site.name} settings` : "Site Settings";
    case "activity":
      return "Recent Changes";
    case "trash":
      return "Trash";
    default:
      return site ? site.name : "No site selected";
  }
}

export const accountName = (site: SiteRecord | null): string => (site?.username ? site.username : "Not connected");

export function accountSubtitle(site: SiteRecord | null): string {
  if (!site) return "Connect a WordPress site";
  return site.url.replace(/^https?:\/\//, "");
}

export function accountInitial(site: SiteRecord | null): string {
  if (site?.username) return initialLetter(site.username);
  if (site?.name) return initialLetter(site.name);
  return initialLetter("WP");
}

/** "{n} selected" while anything is selected, else "{n} items" of the library; numbers in full. */
export function statusFooterText(selectedCount: number, libraryTotal: number): string {
  return selectedCount > 0 ? `${selectedCount} selected` : `${libraryTotal} items`;
}
