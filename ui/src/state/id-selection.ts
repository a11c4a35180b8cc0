// The selected ids as a value: an ordered set held in one of two forms, so that selecting a whole
// list costs the same as selecting one item.
//
// - `ListedIds`: the ids one by one, in selection order (a click, a toggle, an explicit list).
// - `SpanOfList`: a stretch of a list as the grid showed it (Select All takes the whole list, a
//   Shift range a part of it), held as the list and the two ends, with exceptions: ids of the
//   stretch taken out since, and ids added after it. Its order is the list's order over the
//   stretch without the ids taken out, then the added ids in the order they came.
//
// Values never change: every operation answers a new selection, or the same object when nothing
// changed, so whatever depends on the selection is recomputed only when it changed.

// A list in the grid's order with the position of each id, built once per list.
export interface IndexedList<T extends { id: string } = { id: string }> {
  readonly items: readonly T[];
  readonly position: ReadonlyMap<string, number>;
}

export function indexList<T extends { id: string }>(items: readonly T[]): IndexedList<T> {
  const position = new Map<string, number>();
  for (let index = 0; index < items.length; index += 1) position.set(items[index]!.id, index);
  return { items, position };
}

export interface IdSelection extends Iterable<string> {
  readonly size: number;
  has(id: string): boolean;
  // The first and the last id in selection order; empty when nothing is selected.
  first(): string;
  last(): string;
  // Every id in selection order (built on each call: read it where a list is really wanted).
  ids(): string[];
  // The selection with the id taken out, or with it appended at the end.
  without(id: string): IdSelection;
  with(id: string): IdSelection;
  // The ids that pass the test, in their order; the selection itself when all pass.
  keep(test: (id: string) => boolean): IdSelection;
}

export class ListedIds implements IdSelection {
  private set: ReadonlySet<string> | null = null;

  constructor(readonly list: readonly string[]) {}

  get size(): number {
    return this.list.length;
  }

  has(id: string): boolean {
    // A one- or two-item selection (the usual one) needs no set.
    if (this.list.length <= 2) return this.list[0] === id || this.list[1] === id;
    this.set ??= new Set(this.list);
    return this.set.has(id);
  }

  first(): string {
    return this.list[0] ?? "";
  }

  last(): string {
    return this.list[this.list.length - 1] ?? "";
  }

  ids(): string[] {
    return this.list.slice();
  }

  [Symbol.iterator](): Iterator<string> {
    return this.list[Symbol.iterator]();
  }

  without(id: string): IdSelection {
    return this.has(id) ? new ListedIds(this.list.filter((other) => other !== id)) : this;
  }

  with(id: string): IdSelection {
    return this.has(id) ? this : new ListedIds([...this.list, id]);
  }

  keep(test: (id: string) => boolean): IdSelection {
    const kept = this.list.filter(test);
    return kept.length === this.list.length ? this : new ListedIds(kept);
  }
}

export const noSelection: IdSelection = new ListedIds([]);

export class SpanOfList<T extends { id: string } = { id: string }> implements IdSelection {
  private addedSet: ReadonlySet<string> | null = null;

  // `from` and `to` are positions in the list, both included, `from` <= `to`. `removed` holds ids
  // of the stretch only; `added` ids that are not selected through the stretch.
  constructor(
    readonly list: IndexedList<T>,
    readonly from: number,
    readonly to: number,
    readonly removed: ReadonlySet<string> = new Set(),
    readonly added: readonly string[] = [],
  ) {}

  get size(): number {
    return this.to - this.from + 1 - this.removed.size + this.added.length;
  }

  // Whether the id lies in the stretch (taken out or not).
  spans(id: string): boolean {
    const at = this.list.position.get(id);
    return at !== undefined && at >= this.from && at <= this.to;
  }

  private isAdded(id: string): boolean {
    if (this.added.length === 0) return false;
    this.addedSet ??= new Set(this.added);
    return this.addedSet.has(id);
  }

  has(id: string): boolean {
    return (this.spans(id) && !this.removed.has(id)) || this.isAdded(id);
  }

  first(): string {
    for (let at = this.from; at <= this.to; at += 1) {
      const id = this.list.items[at]!.id;
      if (!this.removed.has(id)) return id;
    }
    return this.added[0] ?? "";
  }

  last(): string {
    if (this.added.length > 0) return this.added[this.added.length - 1]!;
    for (let at = this.to; at >= this.from; at -= 1) {
      const id = this.list.items[at]!.id;
      if (!this.removed.has(id)) return id;
    }
    return "";
  }

  *[Symbol.iterator](): Iterator<string> {
    for (let at = this.from; at <= this.to; at += 1) {
      const id = this.list.items[at]!.id;
      if (!this.removed.has(id)) yield id;
    }
    yield* this.added;
  }

  ids(): string[] {
    const out: string[] = [];
    for (let at = this.from; at <= this.to; at += 1) {
      const id = this.list.items[at]!.id;
      if (!this.removed.has(id)) out.push(id);
    }
    for (const id of this.added) out.push(id);
    return out;
  }

  without(id: string): IdSelection {
    if (this.isAdded(id)) {
      return new SpanOfList(this.list, this.from, this.to, this.removed, this.added.filter((other) => other !== id));
    }
    if (!this.spans(id) || this.removed.has(id)) return this;
    return new SpanOfList(this.list, this.from, this.to, new Set([...this.removed, id]), this.added);
  }

  // An id taken out of the stretch and added again stays out of it, and comes last.
  with(id: string): IdSelection {
    if (this.has(id)) return this;
    return new SpanOfList(this.list, this.from, this.to, this.removed, [...this.added, id]);
  }

  keep(test: (id: string) => boolean): IdSelection {
    let removed: Set<string> | null = null;
    for (let at = this.from; at <= this.to; at += 1) {
      const id = this.list.items[at]!.id;
      if (this.removed.has(id) || test(id)) continue;
      removed ??= new Set(this.removed);
      removed.add(id);
    }
    const added = this.added.filter(test);
    if (removed === null && added.length === this.added.length) return this;
    const next = new SpanOfList(this.list, this.from, this.to, removed ?? this.removed, added);
    return next.size === 0 ? noSelection : next;
  }
}

// Whether two selections are known to hold the same ids in the same order (a Select All taken
// again over the same list, an explicit list equal to the one before). Other pairs count as
// different: a false "different" costs a recomputation, never a wrong result.
export function sameSelection(a: IdSelection, b: IdSelection): boolean {
  if (a === b || (a.size === 0 && b.size === 0)) return true;
  if (a.size !== b.size) return false;
  if (a instanceof ListedIds && b instanceof ListedIds) {
    for (let index = 0; index < a.list.length; index += 1) if (a.list[index] !== b.list[index]) return false;
    return true;
  }
  if (a instanceof SpanOfList && b instanceof SpanOfList) {
    const plain = (span: SpanOfList): boolean => span.removed.size === 0 && span.added.length === 0;
    return a.list === b.list && a.from === b.from && a.to === b.to && plain(a) && plain(b);
  }
  return false;
}
