// How far a processing batch is: tracks done, the share of the batch's audio
// done (each track weighted by its duration, so that a ten-minute mix counts
// for more than a short intro) and an estimate of the time left; and the
// texts of the rows, the control deck's batch line and the status bar.

import type { LibraryTrack, ProcessingStage, TrackProgress } from "../client/types";
import { trackIndex } from "../state/appState";
import { formatDuration } from "./display";

/** The batch being processed: its tracks (in order) and when it started (ms since the epoch). */
export interface BatchRun {
  trackIds: readonly string[];
  startedAt: number;
}

export interface BatchFigures {
  done: number;
  total: number;
  /** 0 to 100, by audio duration; 100 only once every track is done. */
  percent: number;
  /** Seconds left by the pace so far; null until the pace is known. */
  remainingSeconds: number | null;
}

/** One track's weight (its duration in seconds) and the share of it done, 0 to 1. */
export interface WeightedShare {
  durationSeconds: number;
  fraction: number;
}

/** Before this share of the batch is done, or this much time has passed, there is no estimate. */
const MIN_FRACTION_FOR_ESTIMATE = 0.02;
const MIN_ELAPSED_FOR_ESTIMATE_MS = 2000;

function usableDuration(seconds: number): boolean {
  return Number.isFinite(seconds) && seconds > 0;
}

/**
 * The share of the batch done, 0 to 1, each track weighted by its duration.
 * A track without a known duration weighs as much as the average known one
 * (all weigh alike when none is known).
 */
export function weightedFraction(shares: readonly WeightedShare[]): number {
  const known = shares.filter((share) => usableDuration(share.durationSeconds));
  const average =
    known.length === 0
      ? 1
      : known.reduce((sum, share) => sum + share.durationSeconds, 0) / known.length;
  let total = 0;
  let done = 0;
  for (const share of shares) {
    const weight = usableDuration(share.durationSeconds) ? share.durationSeconds : average;
    total += weight;
    done += weight * Math.min(1, Math.max(0, share.fraction));
  }
  return total === 0 ? 0 : done / total;
}

/** Whole percent of a fraction; 100 only when `complete`. */
export function batchPercent(fraction: number, complete: boolean): number {
  if (complete) return 100;
  return Math.min(99, Math.max(0, Math.round(fraction * 100)));
}

/**
 * Seconds left when `fraction` of the work took `elapsedMs`, at the same
 * pace; null while too little is done or too little time has passed to tell.
 */
export function remainingSeconds(fraction: number, elapsedMs: number): number | null {
  if (fraction >= 1) return 0;
  if (fraction < MIN_FRACTION_FOR_ESTIMATE || elapsedMs < MIN_ELAPSED_FOR_ESTIMATE_MS) return null;
  return Math.round((elapsedMs * (1 - fraction)) / fraction / 1000);
}

/** Stages after which a track of the batch counts as done. */
function isDoneStage(stage: LibraryTrack["stage"]): boolean {
  return (
    stage === "Completed" ||
    stage === "CompletedWithWarnings" ||
    stage === "UpToDate" ||
    stage === "Failed" ||
    stage === "Cancelled"
  );
}

/** The share of one track done: 1 when done, its last progress while processing, else 0. */
export function trackFraction(track: LibraryTrack | undefined): number {
  if (track === undefined) return 1; // removed: nothing left to do for it
  if (isDoneStage(track.stage)) return 1;
  if (track.stage === "Processing" && track.progress !== undefined) {
    return track.progress.percent / 100;
  }
  return 0;
}

/** The batch's figures from the track list as it is `now` (ms since the epoch). */
export function batchFigures(
  tracks: readonly LibraryTrack[],
  run: BatchRun,
  now: number,
): BatchFigures {
  // The list's index is shared by every list that only changed tracks, so a
  // frame of progress costs the batch's tracks, not the library's.
  const index = trackIndex(tracks);
  let done = 0;
  const shares = run.trackIds.map((id) => {
    const position = index.get(id);
    const track = position === undefined ? undefined : tracks[position];
    if (track === undefined || isDoneStage(track.stage)) done += 1;
    return { durationSeconds: track?.source.durationSeconds ?? 0, fraction: trackFraction(track) };
  });
  const total = run.trackIds.length;
  const fraction = weightedFraction(shares);
  return {
    done,
    total,
    percent: batchPercent(fraction, done === total),
    remainingSeconds: remainingSeconds(done === total ? 1 : fraction, now - run.startedAt),
  };
}

// ---- Texts ----

const STAGE_LABELS: Record<ProcessingStage, string> = {
  writing: "Writing",
  decoding: "Decoding",
  verifying: "Verifying",
};

/** A row's status while processing: "Writing 42%", or "Staging" before the first message. */
export function processingLabel(progress: TrackProgress | undefined): string {
  if (progress === undefined) return "Staging";
  return `${STAGE_LABELS[progress.stage]} ${Math.round(progress.percent)}%`;
}

/** "1:20 left", or "Estimating time left" while the pace is not known. */
export function remainingText(seconds: number | null): string {
  if (seconds === null) return "Estimating time left";
  return `${formatDuration(Math.max(seconds, 1))} left`;
}

/** "3 / 12 tracks" ("track" for a batch of one). */
export function tracksDoneText(figures: Pick<BatchFigures, "done" | "total">): string {
  return `${figures.done} / ${figures.total} ${figures.total === 1 ? "track" : "tracks"}`;
}

/** The control deck's batch line under the processing text: "3 / 12 tracks · 1:20 left". */
export function batchLine(figures: BatchFigures): string {
  return `${tracksDoneText(figures)} · ${remainingText(figures.remainingSeconds)}`;
}

/** The status bar's title while a batch runs. */
export function batchStatusTitle(cancelling: boolean): string {
  return cancelling ? "Cancelling batch" : "Processing batch";
}

/** The status bar's polite announcement: progress in steps of 10 %. */
export function batchAnnouncement(figures: BatchFigures, cancelling: boolean): string {
  return `${batchStatusTitle(cancelling)} · ${tracksDoneText(figures)} · ${
    Math.floor(figures.percent / 10) * 10
  }%`;
}
