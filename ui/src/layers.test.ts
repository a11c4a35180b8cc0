// The page's modules import one another in one direction only: no module reaches itself through
// its imports (type imports included), and every import points down the layers: the bridge to the
// shell, the state, the presentation helpers, the flows, the composing module, and the components.
import { describe, expect, it } from "vitest";
import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";

const root = __dirname;

function sourceFiles(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return sourceFiles(path);
    return /\.(ts|vue)$/.test(entry.name) && !/\.(test|d)\.ts$/.test(entry.name) ? [path] : [];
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

  // Each source file's layer, lowest first; a file may import its own layer and those below it.
  const layers: [RegExp, string][] = [
    [/^bridge\//, "bridge"],
    [/^state\//, "state"],
    [/^lib\//, "lib"],
    [/^flows\//, "flows"],
    [/^app-state\.ts$/, "app-state"],
    [/^(components\/|test\/|App\.vue$|main\.ts$)/, "components"],
  ];
  const layerOf = (file: string): number => layers.findIndex(([pattern]) => pattern.test(name(file)));

  it("places every source file in a layer", () => {
    expect(files.filter((file) => layerOf(file) < 0).map(name)).toEqual([]);
  });

  it("imports only from its own layer or one below it", () => {
    const upward = files.flatMap((file) =>
      (graph.get(file) ?? [])
        .filter((target) => layerOf(target) > layerOf(file))
        .map((target) => `${name(file)} -> ${name(target)}`),
    );
    expect(upward).toEqual([]);
  });

  it("keeps the bridge free of the page's own modules", () => {
    const bridge = files.filter((file) => layerOf(file) === 0);
    expect(bridge.flatMap((file) => graph.get(file) ?? []).filter((target) => layerOf(target) !== 0).map(name)).toEqual([]);
  });
});
