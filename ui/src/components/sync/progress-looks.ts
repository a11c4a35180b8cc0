// How a progress row and the running work are drawn: icons, colours and state labels.
import type { Component } from "vue";
import { CircleAlert, CircleCheck, LoaderCircle } from "@lucide/vue";
import type { ProgressRow, WorkColour } from "@/app-state";

export interface RowLook {
  icon: Component;
  iconClass: string;
  spinning: boolean;
  stateLabel: string;
  barClass: string;
  barValue: number;
}

const activeLabels: Record<string, string> = { download: "Downloading", upload: "Uploading", replace: "Replacing" };
const doneLabels: Record<string, string> = { download: "Downloaded", upload: "Uploaded", replace: "Replaced" };
const barByAction: Record<string, string> = {
  download: "bg-cyan-500",
  upload: "bg-lime-500",
  replace: "bg-blue-500",
  work: "bg-blue-500",
};

export const workLoaderClass: Record<WorkColour, string> = {
  blue: "text-blue-600",
  lime: "text-lime-600",
  cyan: "text-cyan-600",
};

export function rowLook(row: ProgressRow): RowLook {
  switch (row.status) {
    case "done":
      return {
        icon: CircleCheck,
        iconClass: "text-emerald-600",
        spinning: false,
        stateLabel: doneLabels[row.action] ?? "Done",
        barClass: "bg-emerald-500",
        barValue: 100,
      };
    case "error":
      return { icon: CircleAlert, iconClass: "text-red-600", spinning: false, stateLabel: "Failed", barClass: "bg-red-500", barValue: 100 };
    case "active":
      return {
        icon: LoaderCircle,
        iconClass: row.iconClass,
        spinning: true,
        stateLabel: activeLabels[row.action] ?? "Working",
        barClass: barByAction[row.action] ?? "bg-blue-500",
        barValue: row.value,
      };
    default:
      return {
        icon: row.icon,
        iconClass: `${row.iconClass} opacity-60`,
        spinning: false,
        stateLabel: "Waiting",
        barClass: barByAction[row.action] ?? "bg-blue-500",
        barValue: row.value,
      };
  }
}
