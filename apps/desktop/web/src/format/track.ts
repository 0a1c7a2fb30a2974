// What the library shows of one track: its name, artist, the shortfall chip,
// the status texts. Pure functions of the record (and, where it matters, of
// the current settings), so the table, the inspector and the mixer agree.

import type { LibraryTrack, SourceFile } from "../client/types";
import { isProcessable } from "../drivers/planning";
import { isCompletedStage } from "../drivers/tracks";

/** Above this a plan's shortfall (dB) is shown: 0.05 shows nothing, 0.06 does. */
export const SHORTFALL_VISIBLE_DB = 0.05;

/** An output converted at a target further than this (LU) from the current one is flagged. */
export const OUTPUT_TARGET_TOLERANCE_LU = 0.05;

const UNKNOWN_ARTIST = "Unknown Artist";

/** The metadata title, else the file name. */
export function sourceTitle(source: SourceFile): string {
  const title = source.metadataSummary?.title?.trim();
  return title !== undefined && title !== "" ? title : source.fileName;
}

export function trackTitle(track: LibraryTrack): string {
  return sourceTitle(track.source);
}

/** The artist, or null when it is empty or "Unknown Artist" (then it is not shown). */
export function trackArtist(track: LibraryTrack): string | null {
  const artist = track.source.metadataSummary?.artist?.trim();
  if (artist === undefined || artist === "" || artist === UNKNOWN_ARTIST) return null;
  return artist;
}

/**
 * Tooltip of the name cell: title, and " • " + artist when there is one; then, on a line of its
 * own, the file name when the title is not it (tracks tagged alike differ by their files).
 */
export function trackNameTooltip(track: LibraryTrack): string {
  const artist = trackArtist(track);
  const title = trackTitle(track);
  const name = artist === null ? title : `${title} • ${artist}`;
  return title === track.source.fileName ? name : `${name}\n${track.source.fileName}`;
}

/** The plan's shortfall in dB when it is large enough to show, else null. */
export function visibleShortfall(track: LibraryTrack): number | null {
  const shortfall = track.plan?.shortfallDb;
  if (typeof shortfall !== "number" || !Number.isFinite(shortfall)) return null;
  // The tolerance keeps a stored 0.05 (which may be 0.05000000000000071) hidden.
  return shortfall > SHORTFALL_VISIBLE_DB + 1e-9 ? shortfall : null;
}

/**
 * The chip text: the shortfall with one decimal + " dB short". It stands next to the gain, so
 * it must not read as a second (negative) gain.
 */
export function shortfallChipText(shortfallDb: number): string {
  return `${shortfallDb.toFixed(1)} dB short`;
}

/** The shortfall's explanation, with one decimal like the chip: its title, and the inspector's warning. */
export function shortfallWarning(shortfallDb: number): string {
  return `Capped by true-peak ceiling: ${shortfallDb.toFixed(1)} dB shortfall`;
}

/** "Planning" or "Measuring" for an analysing track, by its import step. */
export function analyzingLabel(track: LibraryTrack): string {
  return track.importStep === "planning" ? "Planning" : "Measuring";
}

export const FAILED_TOOLTIP_FALLBACK = "Processing failed — open Audit for details";

/** The text of a failed track's error tooltip. */
export function failedTooltip(track: LibraryTrack): string {
  const error = track.error?.trim();
  return error !== undefined && error !== "" ? track.error! : FAILED_TOOLTIP_FALLBACK;
}

export interface OutputTargetBadge {
  text: string;
  title: string;
}

/**
 * The amber badge of a verified track whose output was converted for another
 * target than the current one (more than 0.05 LU apart); null otherwise.
 */
export function outputTargetBadge(track: LibraryTrack, currentTargetLufs: number): OutputTargetBadge | null {
  const output = track.completedOutput?.targetLufs;
  if (typeof output !== "number" || !Number.isFinite(output)) return null;
  // Targets are set in 0.5 LU steps but stored as binary fractions: a
  // difference of exactly 0.05 must not read as 0.0500000001.
  if (Math.abs(output - currentTargetLufs) <= OUTPUT_TARGET_TOLERANCE_LU + 1e-9) return null;
  const shown = output.toFixed(1);
  return {
    text: `Output: ${shown} LUFS`,
    title: `Output converted at ${shown} LUFS (Current target: ${currentTargetLufs.toFixed(1)} LUFS)`,
  };
}

export const NOTHING_TO_PROCESS = "Nothing to process";
export const NO_TRACK_CHECKED = "No track is checked";
export const ALL_PROCESSED =
  "Every checked track is already processed with the current target, ceiling and mode; change one of them to process again";
export const NONE_READY = "No checked track is ready to process";

/**
 * Why a batch would process nothing, or null when some checked track is
 * ready with a plan for the current settings (`revision`) and no error.
 */
export function nothingToProcessReason(tracks: readonly LibraryTrack[], revision: number): string | null {
  let checked = 0;
  let completed = 0;
  for (const track of tracks) {
    if (!track.selected) continue;
    checked += 1;
    if (isProcessable(track, revision)) return null;
    if (isCompletedStage(track.stage)) completed += 1;
  }
  if (checked === 0) return NO_TRACK_CHECKED;
  return completed === checked ? ALL_PROCESSED : NONE_READY;
}

/** "Process (N)": the checked count when some but not all are checked, else every track. */
export function processCount(tracks: readonly LibraryTrack[]): number {
  let checked = 0;
  for (const track of tracks) if (track.selected) checked += 1;
  return checked > 0 && checked < tracks.length ? checked : tracks.length;
}

/** N + " track" or " tracks". */
export function trackCountText(count: number): string {
  return `${count} ${count === 1 ? "track" : "tracks"}`;
}
