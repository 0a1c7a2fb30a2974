// The CSV audit: one header line, then one line per track in library order,
// every line (the last included) ending with a single line feed. Cells are
// made safe for spreadsheets: text that a spreadsheet would run as a formula
// gets a leading apostrophe, and text with separators (comma or semicolon) is
// quoted.

import type { CheckStatus, LibraryTrack } from "../client/types";
import { trackVerdict } from "../verdict/verdict";
import { errorOf, methodOf, NO_VALUE, sourceFingerprintOf } from "./fields";

export const CSV_COLUMNS = [
  "FileName",
  "SourcePath",
  "Stage",
  "Method",
  "SourceFingerprint",
  "OutputFingerprint",
  "OutputIntegratedLUFS",
  "OutputRepresentativeLUFS",
  "OutputTruePeakDBTP",
  "TargetDiffDB",
  "Decodable",
  "FrameCountMatch",
  "MetadataPreservation",
  "TimingAlignment",
  "AlignmentOffsetFrames",
  "TruePeakCompliant",
  "Status",
  "Details",
  "Verdict",
  "VerdictReason",
] as const;

export const CSV_HEADER = CSV_COLUMNS.join(",");

const NOT_CHECKED: CheckStatus = "NotChecked";

export type CsvValue = string | number | boolean | null | undefined;

/** Optional sign, digits with an optional fraction or a fraction alone, optional exponent. */
const PLAIN_NUMBER = /^[+-]?(?:\d+(?:\.\d+)?|\.\d+)(?:[eE][+-]?\d+)?$/;

/** Leading characters that make a spreadsheet read a cell as a formula. */
const FORMULA_START = /^[=+\-@]/;

/**
 * Characters that need the cell quoted: the separators of both kinds of
 * spreadsheet (a semicolon-separated one would otherwise split `x;=1+1` and run
 * its second half as a formula), quotes and line breaks.
 */
const NEEDS_QUOTES = /[",;\n\r]/;

/**
 * One cell. Absent values and non-finite numbers give an empty cell; numbers
 * give their shortest round-trip text (-11 stays "-11"); other values are
 * turned into text and trimmed, which also drops leading tabs and carriage
 * returns before the formula check looks at the first character.
 */
export function csvCell(value: CsvValue): string {
  if (value === null || value === undefined) return "";
  if (typeof value === "number" && !Number.isFinite(value)) return "";
  let text = typeof value === "number" ? String(value) : String(value).trim();
  if (text === "") return "";
  if (FORMULA_START.test(text) && !PLAIN_NUMBER.test(text)) text = `'${text}`;
  if (NEEDS_QUOTES.test(text)) text = `"${text.replace(/"/g, '""')}"`;
  return text;
}

/** The twenty values of one track, in column order; the last two are the verdict the page shows and its reason. */
export function csvValues(track: LibraryTrack): CsvValue[] {
  const v = track.verification;
  const verdict = trackVerdict(track);
  const error = errorOf(track);
  const warnings = v?.warnings ?? [];
  return [
    track.source.fileName,
    track.source.path,
    track.stage,
    methodOf(track) ?? NO_VALUE,
    sourceFingerprintOf(track),
    v?.outputFingerprint || NO_VALUE,
    v?.outputIntegratedLufs,
    v?.outputRepresentativeDjLufs,
    v?.outputTruePeakDbtp,
    v?.targetDifferenceDb,
    v?.outputDecodable ?? NOT_CHECKED,
    v?.frameCountMatch ?? NOT_CHECKED,
    v?.metadataPreservation ?? NOT_CHECKED,
    v?.timingAlignment ?? NOT_CHECKED,
    v?.alignmentOffsetFrames,
    v?.truePeakCompliant ?? NOT_CHECKED,
    v?.verificationStatus ?? track.stage,
    error ?? (warnings.length > 0 ? warnings.join("; ") : null),
    verdict.label,
    verdict.reason?.text,
  ];
}

export function csvLine(values: readonly CsvValue[]): string {
  return `${values.map(csvCell).join(",")}\n`;
}

/** The whole CSV audit of the library, in library order. */
export function auditCsv(tracks: readonly LibraryTrack[]): string {
  let text = `${CSV_HEADER}\n`;
  for (const track of tracks) text += csvLine(csvValues(track));
  return text;
}
