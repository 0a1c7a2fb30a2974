// Columns of the track table and which of them fit. The header and every row
// use the same grid template, built here, so they stay aligned whatever is
// hidden.

export type ColumnId =
  | "select"
  | "track"
  | "folder"
  | "file"
  | "format"
  | "duration"
  | "integrated"
  | "dj"
  | "samplePeak"
  | "truePeak"
  | "gain"
  | "bpm"
  | "key"
  | "status";

export interface ColumnDef {
  id: ColumnId;
  label: string;
  /** Narrowest the column gets, in CSS pixels: its values fit whole at this width. */
  minPx: number;
  /** Share of the remaining width. */
  grow: number;
  numeric?: boolean;
  /** Folding order when the width is short: the highest folds first; 0 never folds. */
  fold: number;
  /** Shown in Simple mode too (its identity, DJ loudness and status); the others are Advanced mode's. */
  simple?: boolean;
}

// The display order. Minimum widths hold the widest value a cell shows (e.g. "-50.98 LUFS",
// "FLAC • 192k") in the table's type sizes; names (track, folder, file) are cut with an ellipsis
// and say themselves whole in their tooltip.
export const COLUMNS: readonly ColumnDef[] = [
  { id: "select", label: "", minPx: 34, grow: 0, fold: 0, simple: true },
  { id: "track", label: "Track / Artist", minPx: 120, grow: 2.2, fold: 0, simple: true },
  { id: "folder", label: "Folder", minPx: 96, grow: 1.2, fold: 4, simple: true },
  { id: "file", label: "File", minPx: 110, grow: 1.2, fold: 9 },
  { id: "format", label: "Format", minPx: 92, grow: 0.5, fold: 10 },
  { id: "duration", label: "Duration", minPx: 72, grow: 0.3, fold: 11, numeric: true },
  { id: "integrated", label: "Integrated", minPx: 90, grow: 0.5, fold: 8, numeric: true },
  { id: "dj", label: "DJ loudness", minPx: 90, grow: 0.5, fold: 0, numeric: true, simple: true },
  { id: "samplePeak", label: "Sample Peak", minPx: 90, grow: 0.5, fold: 12, numeric: true },
  { id: "truePeak", label: "Source True Peak", minPx: 90, grow: 0.5, fold: 7, numeric: true },
  { id: "gain", label: "Gain Plan", minPx: 112, grow: 0.8, fold: 1, numeric: true },
  { id: "bpm", label: "BPM", minPx: 52, grow: 0.2, fold: 2, numeric: true },
  { id: "key", label: "Key", minPx: 48, grow: 0.2, fold: 3 },
  { id: "status", label: "Status", minPx: 134, grow: 1.4, fold: 0, simple: true },
];

/** Horizontal padding of the header and of every row (both sides together). */
export const ROW_PADDING_PX = 16;

/** What the library area spends around the rows: its padding, the table's border and a scrollbar. */
export const AREA_CHROME_PX = 24 + 2 + 16;

/** The narrowest the header and rows get; the scroll area scrolls sideways below it. */
export function minimumRowWidth(columns: readonly ColumnDef[]): number {
  return columns.reduce((sum, column) => sum + column.minPx, ROW_PADDING_PX);
}

// One array per set of shown columns, so that a row memoised on its column list keeps its
// identity while the width changes within a step.
const shownSets = new Map<string, readonly ColumnDef[]>();

function columnSet(columns: readonly ColumnDef[]): readonly ColumnDef[] {
  const key = columns.map((column) => column.id).join(",");
  let known = shownSets.get(key);
  if (known === undefined) {
    known = columns;
    shownSets.set(key, known);
  }
  return known;
}

/**
 * The columns shown for a library-area width in pixels (0 or less: not laid out yet, nothing
 * folds for width) and the view mode. When the mode's columns do not fit, they fold one at a
 * time, the least needed first (the highest `fold`), until the rest fits; the track, its DJ
 * loudness and its status never fold.
 */
export function visibleColumns(areaWidthPx: number, simpleMode: boolean): readonly ColumnDef[] {
  const candidates = COLUMNS.filter((column) => (simpleMode ? column.simple === true : true));
  if (areaWidthPx <= 0) return columnSet(candidates);
  const room = areaWidthPx - AREA_CHROME_PX;
  const byFold = candidates.filter((column) => column.fold > 0).sort((a, b) => b.fold - a.fold);
  const folded = new Set<ColumnId>();
  let width = minimumRowWidth(candidates);
  for (const column of byFold) {
    if (width <= room) break;
    folded.add(column.id);
    width -= column.minPx;
  }
  return columnSet(candidates.filter((column) => !folded.has(column.id)));
}

export function gridTemplate(columns: readonly ColumnDef[]): string {
  return columns
    .map((column) => (column.grow > 0 ? `minmax(${column.minPx}px, ${column.grow}fr)` : `${column.minPx}px`))
    .join(" ");
}
