// Columns of the track table and which of them fit. The header and every row
// use the same grid template, built here, so they stay aligned whatever is
// hidden.

export type ColumnId =
  | "select"
  | "track"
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
  /** Narrowest the column gets, in CSS pixels. */
  minPx: number;
  /** Share of the remaining width. */
  grow: number;
  numeric?: boolean;
}

// Minimum widths are chosen so that the columns shown at each width step fit
// the library area at that step's lower bound; below that the table scrolls
// sideways rather than clipping a column.
export const COLUMNS: readonly ColumnDef[] = [
  { id: "select", label: "", minPx: 34, grow: 0 },
  { id: "track", label: "Track / Artist", minPx: 120, grow: 2.2 },
  { id: "format", label: "Format", minPx: 84, grow: 0.8 },
  { id: "duration", label: "Duration", minPx: 68, grow: 0.45, numeric: true },
  { id: "integrated", label: "Source Int. LUFS", minPx: 88, grow: 0.8, numeric: true },
  { id: "dj", label: "Source DJ LUFS", minPx: 88, grow: 0.8, numeric: true },
  { id: "samplePeak", label: "Sample Peak", minPx: 80, grow: 0.75, numeric: true },
  { id: "truePeak", label: "Source True Peak", minPx: 88, grow: 0.8, numeric: true },
  { id: "gain", label: "Gain Plan", minPx: 96, grow: 1, numeric: true },
  { id: "bpm", label: "BPM", minPx: 52, grow: 0.35, numeric: true },
  { id: "key", label: "Key", minPx: 48, grow: 0.3 },
  { id: "status", label: "Status", minPx: 150, grow: 1.6 },
];

/** At or below this width of the library area the three least-needed measurements, BPM and key go. */
export const NARROW_WIDTH_PX = 1100;
/** At or below this width the format, true peak and gain go too. */
export const COMPACT_WIDTH_PX = 720;

const NARROW_HIDDEN: readonly ColumnId[] = ["duration", "integrated", "samplePeak", "bpm", "key"];
const COMPACT_HIDDEN: readonly ColumnId[] = [...NARROW_HIDDEN, "format", "truePeak", "gain"];

// Fixed arrays, so that a row memoised on its column list keeps its identity.
const NARROW_COLUMNS = COLUMNS.filter((column) => !NARROW_HIDDEN.includes(column.id));
const COMPACT_COLUMNS = COLUMNS.filter((column) => !COMPACT_HIDDEN.includes(column.id));

/**
 * The columns shown for a library-area width in pixels (0 or less: not laid
 * out yet, nothing is hidden for width) and the view mode. Simple mode hides
 * the same ones as the compact width: BPM and key are Advanced mode's.
 */
export function visibleColumns(areaWidthPx: number, simpleMode: boolean): readonly ColumnDef[] {
  if (simpleMode) return COMPACT_COLUMNS;
  if (areaWidthPx > 0 && areaWidthPx <= COMPACT_WIDTH_PX) return COMPACT_COLUMNS;
  if (areaWidthPx > 0 && areaWidthPx <= NARROW_WIDTH_PX) return NARROW_COLUMNS;
  return COLUMNS;
}

export function gridTemplate(columns: readonly ColumnDef[]): string {
  return columns
    .map((column) => (column.grow > 0 ? `minmax(${column.minPx}px, ${column.grow}fr)` : `${column.minPx}px`))
    .join(" ");
}

/** Horizontal padding of the header and of every row (both sides together). */
export const ROW_PADDING_PX = 16;

/** The narrowest the header and rows get; the scroll area scrolls sideways below it. */
export function minimumRowWidth(columns: readonly ColumnDef[]): number {
  return columns.reduce((sum, column) => sum + column.minPx, ROW_PADDING_PX);
}
