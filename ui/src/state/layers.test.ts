// The page's modules import one another in one direction only: no module reaches itself through
// its imports (type imports included), and below the composing module no state file knows a flow.
import { describe, expect, it } from "vitest";
import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";

const root = resolve(__dirname, "..");

function sourceFiles(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return sourceFiles(path);
    return /\.(ts|vue)$/.test(entry.name) && !/\.test\.ts$/.test(entry.name) ? [path] : [];
  });
}

// The copied-in primitives under components/ui pair an index with its component by design.
const files = sourceFiles(root).filter((file) => !file.startsWith(join(root, "components", "ui")));
const known = new Set(files);

function resolveImport(from: string, specifier: string): string | null {
  let base: string;
  if (specifier.startsWith("@/")) base = join(root, specifier.slice(2));
  else if (specifier.startsWith(".")) base = resolve(dirname(from), specifier);
  else return null;
  return [base, `${base}.ts`, join(base, "index.ts")].find((candidate) => known.has(candidate)) ?? null;
}

const graph = new Map(
  files.map((file) => {
    const text = readFileSync(file, "utf8");
    const targets = [...text.matchAll(/(?:^|\n)\s*(?:import|export)\b[^"';]*?from\s*["']([^"']+)["']/g)]
      .map((match) => resolveImport(file, match[1]))
      .filter((target): target is string => target !== null);
    return [file, targets];
  }),
);

const name = (file: string): string => relative(root, file);

describe("module layers", () => {
  it("has no import cycle", () => {
    const state = new Map<string, "open" | "done">();
    const cycles: string[] = [];
    const visit = (file: string, path: string[]): void => {
      state.set(file, "open");
      for (const target of graph.get(file) ?? []) {
        if (state.get(target) === "open") cycles.push([...path.slice(path.indexOf(target)), target].map(name).join(" -> "));
        else if (!state.has(target)) visit(target, [...path, target]);
      }
      state.set(file, "done");
    };
    for (const file of files) if (!state.has(file)) visit(file, [file]);
    expect(cycles).toEqual([]);
  });

  it("keeps the flows and components out of everything below the composing module", () => {
    const below = files.filter((file) => name(file).startsWith("state/") && name(file) !== "state/app-state.ts");
    const reaching = below.flatMap((file) =>
      (graph.get(file) ?? [])
        .filter((target) => /^(flows|components)\/|^state\/app-state\.ts$/.test(name(target)))
        .map((target) => `${name(file)} -> ${name(target)}`),
    );
    expect(reaching).toEqual([]);
  });
});
