// The grid's layout from the zoom slider: columns, their template, the label and text sizes.

const columnsByZoom = [6, 5, 4, 3, 2] as const;

export function zoomIndex(zoomLevel: readonly number[]): number {
  return zoomLevel.length > 0 ? zoomLevel[0]! : 2;
}

export function gridColumns(zoom: number): number {
  return columnsByZoom[zoom] ?? 4;
}

export function gridTemplateColumns(columns: number): string {
  return `repeat(${columns}, minmax(0, 1fr))`;
}

export function gridColumnsLabel(columns: number): string {
  return `${columns} columns`;
}

export function cardTitleClass(zoom: number): string {
  if (zoom <= 1) return "text-xs";
  return zoom === 2 ? "text-sm" : "text-base";
}

export function cardMetaClass(zoom: number): string {
  return zoom >= 3 ? "text-sm" : "text-xs";
}

// ---- rows of the virtualised grid -----------------------------------------------------------

// The space between cards, across and down (the grid's gap-4).
export const gridGap = 16;

export function rowCount(items: number, columns: number): number {
  return Math.ceil(items / columns);
}

// A row's height until one is measured: the picture is two thirds of the card's width, under it
// the text area (at least 56 px) and the 2 px border above and below.
export function estimatedRowHeight(width: number, columns: number): number {
  const cardWidth = Math.max(0, (width - gridGap * (columns - 1)) / columns);
  return Math.round((cardWidth * 2) / 3) + 56 + 4;
}

// Where a navigation key moves the keyboard focus from the card at `index` of `count` cards laid
// out in `columns` columns, `pageRows` rows to a page; null for a key that does not navigate.
// Up and down keep the column; past the first or last row they stop in it, or on the last card
// when the last row is too short to hold the column.
export function keyTarget(key: string, index: number, columns: number, count: number, pageRows: number): number | null {
  const last = count - 1;
  const column = index % columns;
  const lastRow = Math.floor(last / columns);
  const down = (rows: number): number => Math.min(index + rows * columns, lastRow * columns + column, last);
  const up = (rows: number): number => Math.max(index - rows * columns, column);
  const page = Math.max(1, pageRows);
  switch (key) {
    case "ArrowLeft":
      return Math.max(0, index - 1);
    case "ArrowRight":
      return Math.min(last, index + 1);
    case "ArrowUp":
      return up(1);
    case "ArrowDown":
      return down(1);
    case "PageUp":
      return up(page);
    case "PageDown":
      return down(page);
    case "Home":
      return 0;
    case "End":
      return last;
    default:
      return null;
  }
}

// The rows to draw for a scroll position: those in sight and `overscan` more beyond each edge,
// as the first and last row index (last < first when there is none).
export function rowsInSight(
  scrollTop: number,
  height: number,
  pitch: number,
  count: number,
  overscan: number,
): { first: number; last: number } {
  if (count === 0 || pitch <= 0) return { first: 0, last: -1 };
  const top = Math.max(0, Math.min(scrollTop, (count - 1) * pitch));
  const first = Math.max(0, Math.floor(top / pitch) - overscan);
  const last = Math.min(count - 1, Math.floor((top + Math.max(0, height)) / pitch) + overscan);
  return { first, last };
}

// The pool of drawn rows: slot k of the result holds a row index, or -1 while free. A row still
// wanted keeps its slot; a new row takes a slot whose row left; a slot is added only when none is
// free. So scrolling moves rows between slots, and the elements drawn for a slot stay.
export function assignRowSlots(slots: readonly number[], wanted: readonly number[]): number[] {
  const want = new Set(wanted);
  const next = slots.map((row) => (want.has(row) ? row : -1));
  const held = new Set(next);
  let free = 0;
  for (const row of wanted) {
    if (held.has(row)) continue;
    while (free < next.length && next[free] !== -1) free += 1;
    if (free < next.length) next[free] = row;
    else next.push(row);
  }
  return next;
}
