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
