// The application's processes as the window benchmarks see them in /proc: the application the
// WebDriver started and the WebKit processes it runs (the web process draws the page), with the
// processor time and the memory of each.

import { spawnSync } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";

const ticksPerSecond = Number(spawnSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).stdout.trim()) || 100;

// Every process below `rootPid`, with its name (as the kernel shortens it, 15 characters).
function processesBelow(rootPid) {
  const parents = new Map();
  const names = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const close = stat.lastIndexOf(")");
      names.set(entry, stat.slice(stat.indexOf("(") + 1, close));
      parents.set(entry, stat.slice(close + 2).split(" ")[1]);
    } catch {}
  }
  const below = (pid) => {
    for (let at = parents.get(pid); at; at = parents.get(at)) if (at === String(rootPid)) return true;
    return false;
  };
  return [...names].filter(([pid]) => below(pid)).map(([pid, name]) => ({ pid, name }));
}

// The application's processes below the driver: { app, web, network }, each a pid or null.
export function appProcesses(driverPid) {
  const found = processesBelow(driverPid);
  const named = (prefix) => found.find((p) => p.name.startsWith(prefix))?.pid ?? null;
  return { app: named("ambrel"), web: named("WebKitWebProces"), network: named("WebKitNetworkPr") };
}

// The processor time (ms) the process has used; 0 once it is gone.
export function cpuMs(pid) {
  if (!pid) return 0;
  try {
    const fields = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
    return ((Number(fields[11]) + Number(fields[12])) * 1000) / ticksPerSecond;
  } catch {
    return 0;
  }
}

// Resident memory now and at its peak, in MiB; null once the process is gone.
export function memoryMiB(pid) {
  if (!pid) return null;
  try {
    const status = readFileSync(`/proc/${pid}/status`, "utf8");
    const kib = (field) => Number(new RegExp(`${field}:\\s+(\\d+)`).exec(status)?.[1] ?? 0);
    return { rss: kib("VmRSS") / 1024, peak: kib("VmHWM") / 1024 };
  } catch {
    return null;
  }
}

export const webProcessMemory = (driverPid) => memoryMiB(appProcesses(driverPid).web);
export const webProcessCpu = (driverPid) => cpuMs(appProcesses(driverPid).web);
