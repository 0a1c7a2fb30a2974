// How a batch came out, for the Library's results panel: each track's verdict
// counted in the DJ's words, and the DJ loudness of the batch before (its
// sources) and after (the outputs it wrote) on one LUFS axis with the target
// marked. The results are taken once, when the batch ends: a later re-plan for
// other settings changes the rows, not what the batch did.

import type { LibraryTrack } from "../client/types";
import { statusLabel } from "../audit/djLabels";
import { trackVerdict, type Verdict } from "../verdict/verdict";
import { formatSigned } from "./display";
import { trackTitle } from "./track";

export type ResultCategory = "verified" | "withNotes" | "missedTarget" | "failed" | "cancelled";

/** In the order the panel counts them. */
export const RESULT_CATEGORIES: readonly ResultCategory[] = [
  "verified",
  "withNotes",
  "missedTarget",
  "failed",
  "cancelled",
];

/** The status word of each count, as the rows say it (the shared label table's). */
export function resultLabel(category: ResultCategory): string {
  switch (category) {
    case "verified":
      return statusLabel("Verified", undefined);
    case "withNotes":
      return statusLabel("Warnings", undefined);
    case "missedTarget":
      return statusLabel("CheckFailed", "target");
    case "failed":
      return statusLabel("Failed", undefined);
    case "cancelled":
      return statusLabel("Cancelled", undefined);
  }
}

/**
 * The count a verdict falls in, by its status word (an output kept up to date counts as
 * verified); null for a track the batch did not end (still pending).
 */
export function resultCategory(verdict: Pick<Verdict, "kind" | "label">): ResultCategory | null {
  if (verdict.kind === "Pending") return null;
  if (verdict.kind === "UpToDate") return "verified";
  return RESULT_CATEGORIES.find((category) => resultLabel(category) === verdict.label) ?? "failed";
}

/** The categories whose output is in the destination folder. */
function wroteOutput(category: ResultCategory | null): boolean {
  return category === "verified" || category === "withNotes" || category === "missedTarget";
}

export interface BatchTrackResult {
  id: string;
  title: string;
  category: ResultCategory | null;
  /** The source's DJ loudness, LUFS; null when it was not measured. */
  beforeLufs: number | null;
  /** The output's DJ loudness as re-measured, LUFS; null without a verified output. */
  afterLufs: number | null;
}

export interface BatchResults {
  /** The target the batch was planned for, LUFS. */
  targetLufs: number;
  /** The batch's tracks in batch order (those still in the library when it ended). */
  tracks: readonly BatchTrackResult[];
}

function finite(value: number | null | undefined): number | null {
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}

/** One track of the batch as it ended. */
export function batchTrackResult(track: LibraryTrack): BatchTrackResult {
  const category = resultCategory(trackVerdict(track));
  const analysis = track.analysis;
  const verification = track.verification;
  return {
    id: track.id,
    title: trackTitle(track),
    category,
    beforeLufs: finite(analysis?.representativeDjLufs) ?? finite(analysis?.integratedLufs),
    afterLufs: wroteOutput(category)
      ? (finite(verification?.outputRepresentativeDjLufs) ?? finite(verification?.outputIntegratedLufs))
      : null,
  };
}

/** The results of the batch of `trackIds` from the track list as it is when the batch ends. */
export function batchResults(
  tracks: readonly LibraryTrack[],
  trackIds: readonly string[],
  targetLufs: number,
): BatchResults {
  const byId = new Map(tracks.map((track) => [track.id, track]));
  const results: BatchTrackResult[] = [];
  for (const id of trackIds) {
    const track = byId.get(id);
    if (track !== undefined) results.push(batchTrackResult(track));
  }
  return { targetLufs, tracks: results };
}

export type ResultCounts = Record<ResultCategory, number>;

export function resultCounts(results: BatchResults): ResultCounts {
  const counts: ResultCounts = { verified: 0, withNotes: 0, missedTarget: 0, failed: 0, cancelled: 0 };
  for (const track of results.tracks) if (track.category !== null) counts[track.category] += 1;
  return counts;
}

/** "214 Verified", "1 Verified, with notes". */
export function countText(category: ResultCategory, count: number): string {
  return `${count} ${resultLabel(category)}`;
}

/** Every count, zeros included: the panel's title text. */
export function countsText(counts: ResultCounts): string {
  return RESULT_CATEGORIES.map((category) => countText(category, counts[category])).join(" · ");
}

// ---- Loudness before and after ----

/** A track whose source and output were both measured: what the strip and the spreads compare. */
export interface LoudnessPair {
  id: string;
  title: string;
  beforeLufs: number;
  afterLufs: number;
}

/**
 * The tracks with an output and both measurements. Before and after are taken
 * over the same tracks, so that the spreads compare like with like: a failed
 * track's source would widen the spread before without a counterpart after.
 */
export function loudnessPairs(results: BatchResults): LoudnessPair[] {
  const pairs: LoudnessPair[] = [];
  for (const { id, title, beforeLufs, afterLufs } of results.tracks) {
    if (beforeLufs !== null && afterLufs !== null) pairs.push({ id, title, beforeLufs, afterLufs });
  }
  return pairs;
}

export interface LoudnessRange {
  /** Quietest and loudest, rounded to the tenth the panel shows. */
  lowLufs: number;
  highLufs: number;
  /** highLufs − lowLufs, LU (of the rounded ends, so that the text adds up). */
  spreadLu: number;
  count: number;
}

const tenth = (value: number) => Math.round(value * 10) / 10;

/** Null without values. */
export function loudnessRange(values: readonly number[]): LoudnessRange | null {
  if (values.length === 0) return null;
  const lowLufs = tenth(Math.min(...values));
  const highLufs = tenth(Math.max(...values));
  return { lowLufs, highLufs, spreadLu: tenth(highLufs - lowLufs), count: values.length };
}

const lufs = (value: number) => formatSigned(value, 1, false);

/** "-14.2 to -6.8 LUFS (spread 7.4 LU)"; one track: "-9.0 LUFS". */
export function rangeText(range: LoudnessRange): string {
  if (range.count === 1) return `${lufs(range.lowLufs)} LUFS`;
  const ends = range.lowLufs === range.highLufs ? lufs(range.lowLufs) : `${lufs(range.lowLufs)} to ${lufs(range.highLufs)}`;
  return `${ends} LUFS (spread ${range.spreadLu.toFixed(1)} LU)`;
}

export const NO_OUTPUT_LOUDNESS = "No output was written to compare";

export interface LoudnessTexts {
  /** "Before: -14.2 to -6.8 LUFS (spread 7.4 LU)"; null without pairs. */
  before: string | null;
  after: string | null;
  /** Both joined by " · ", or the text that says there is nothing to compare. */
  summary: string;
}

export function loudnessTexts(pairs: readonly LoudnessPair[]): LoudnessTexts {
  const before = loudnessRange(pairs.map((pair) => pair.beforeLufs));
  const after = loudnessRange(pairs.map((pair) => pair.afterLufs));
  if (before === null || after === null) return { before: null, after: null, summary: NO_OUTPUT_LOUDNESS };
  const texts = { before: `Before: ${rangeText(before)}`, after: `After: ${rangeText(after)}` };
  return { ...texts, summary: `${texts.before} · ${texts.after}` };
}

// ---- The strip: one LUFS axis, a row of marks before and one after ----

export interface StripAxis {
  lowLufs: number;
  highLufs: number;
  /** The LUFS values labelled under the strip. */
  ticks: number[];
}

/** The narrowest axis drawn: a batch already close together still shows as close. */
export const MIN_AXIS_SPAN_LU = 6;
const TICK_STEPS_LU = [1, 2, 3, 6, 12, 24];
const MAX_TICKS = 7;

/**
 * Whole LU around every figure and the target, half an LU clear of the
 * outermost one, at least MIN_AXIS_SPAN_LU wide; labels at a step that gives
 * at most MAX_TICKS of them.
 */
export function stripAxis(pairs: readonly LoudnessPair[], targetLufs: number): StripAxis {
  const values = [targetLufs, ...pairs.flatMap((pair) => [pair.beforeLufs, pair.afterLufs])];
  let lowLufs = Math.floor(Math.min(...values) - 0.5);
  let highLufs = Math.ceil(Math.max(...values) + 0.5);
  const grow = MIN_AXIS_SPAN_LU - (highLufs - lowLufs);
  if (grow > 0) {
    lowLufs -= Math.floor(grow / 2);
    highLufs += grow - Math.floor(grow / 2);
  }
  const span = highLufs - lowLufs;
  const step = TICK_STEPS_LU.find((candidate) => span / candidate < MAX_TICKS) ?? span;
  const ticks: number[] = [];
  for (let tick = Math.ceil(lowLufs / step) * step; tick <= highLufs; tick += step) ticks.push(tick);
  return { lowLufs, highLufs, ticks };
}

/** Where the strip's drawing area lies, px: from `left`, `width` wide. */
export interface StripGeometry {
  left: number;
  width: number;
}

/** The x of a loudness on the axis, px (kept inside the area). */
export function stripX(axis: StripAxis, valueLufs: number, geometry: StripGeometry): number {
  const clamped = Math.min(axis.highLufs, Math.max(axis.lowLufs, valueLufs));
  return geometry.left + ((clamped - axis.lowLufs) / (axis.highLufs - axis.lowLufs)) * geometry.width;
}

export interface StripMark {
  id: string;
  /** "Night Drive: -14.2 → -9.0 LUFS". */
  label: string;
  beforeX: number;
  afterX: number;
}

export function stripMarks(
  pairs: readonly LoudnessPair[],
  axis: StripAxis,
  geometry: StripGeometry,
): StripMark[] {
  return pairs.map((pair) => ({
    id: pair.id,
    label: `${pair.title}: ${lufs(pair.beforeLufs)} → ${lufs(pair.afterLufs)} LUFS`,
    beforeX: stripX(axis, pair.beforeLufs, geometry),
    afterX: stripX(axis, pair.afterLufs, geometry),
  }));
}
