// Reconciling a reloaded list with the one shown: records whose fields are all unchanged keep
// their previous objects, so whatever was drawn from them is not drawn again, and a list equal
// to the previous one in every record and in order is the previous list itself, so nothing that
// depends on it is recomputed.

type FlatRecord = { readonly id: string };

// Two flat records (fields of plain values, as the core's JSON gives them) with the same fields
// holding the same values. A field holding an object compares by identity, so a nested value
// always counts as changed: safe, never stale.
export function sameRecord(a: object, b: object): boolean {
  if (a === b) return true;
  const left = a as Record<string, unknown>;
  const right = b as Record<string, unknown>;
  let fields = 0;
  for (const key in left) {
    if (!Object.is(left[key], right[key]) || !Object.hasOwn(right, key)) return false;
    fields += 1;
  }
  for (const key in right) if (Object.hasOwn(right, key)) fields -= 1;
  return fields === 0;
}

// The next list with every unchanged record replaced by its previous object; the previous list
// itself when nothing was added, removed, changed or moved.
export function reconcileList<T extends FlatRecord>(previous: T[], next: T[]): T[] {
  if (previous.length === 0) return next;
  const byId = new Map<string, T>();
  for (const item of previous) byId.set(item.id, item);
  let unchanged = previous.length === next.length;
  const result = new Array<T>(next.length);
  for (let index = 0; index < next.length; index += 1) {
    const item = next[index]!;
    const before = byId.get(item.id);
    const kept = before !== undefined && sameRecord(before, item) ? before : item;
    result[index] = kept;
    if (kept !== previous[index]) unchanged = false;
  }
  return unchanged ? previous : result;
}
