// The maths of the mixer's meters, run once per animation frame on the
// page's script thread: peak and RMS of the analysers' latest 512 samples,
// hold markers, clip latches, the fall of meters that are not fed, and the
// master bus as the sum of the measured decks. Levels are dB (floor -60),
// times in seconds. Nothing here allocates per frame: meters are updated in
// place and the caller owns the sample buffers.

import { dbFromLinear, FLOOR_DB, linearFromDb } from "./levels";
import type { MeterLevels } from "./deck";

/** Samples read from each analyser per frame. */
export const ANALYSER_WINDOW = 512;
/** FFT size of the analysers (their time-domain window is half of it). */
export const ANALYSER_FFT_SIZE = 1024;
/** A frame's step never counts more than this, so a stalled tab does not jump. */
export const MAX_FRAME_SECONDS = 0.1;
export const DECK_HOLD_SECONDS = 1.1;
export const MASTER_HOLD_SECONDS = 1.2;
/** Fall rates (1/s) of meters that are not fed. */
export const PEAK_FALL_RATE = 9;
export const RMS_FALL_RATE = 7.5;
export const HOLD_FALL_RATE = 5.5;
/** A falling level below this lands on the floor. */
export const FALL_SNAP_DB = -58.5;
/** In normalized audition the RMS is shown at least this far below its peak. */
export const NORMALIZED_RMS_MARGIN_DB = 1.5;
export const SCOPE_HISTORY_POINTS = 140;
/** The view is refreshed at most this often, ms. */
export const VIEW_REFRESH_MS = 100;

/** Peak and RMS of both sides, as linear amplitudes. */
export interface LinearLevels {
  lPeak: number;
  rPeak: number;
  lRms: number;
  rRms: number;
}

const SILENT_SUM_OF_SQUARES = 1e-12;
const SOUNDING_SUM_OF_SQUARES = 1e-10;
const SILENT_PEAK = 1e-6;
const SOUNDING_PEAK = 1e-5;

/**
 * Peak (largest absolute sample) and RMS of each side into `out`. A silent
 * right side next to a sounding left one (a mono file on a stereo graph)
 * takes the left side's values.
 */
export function measureStereo(left: ArrayLike<number>, right: ArrayLike<number>, out: LinearLevels): LinearLevels {
  let lPeak = 0;
  let lSum = 0;
  for (let index = 0; index < left.length; index += 1) {
    const sample = left[index]!;
    const magnitude = Math.abs(sample);
    if (magnitude > lPeak) lPeak = magnitude;
    lSum += sample * sample;
  }
  let rPeak = 0;
  let rSum = 0;
  for (let index = 0; index < right.length; index += 1) {
    const sample = right[index]!;
    const magnitude = Math.abs(sample);
    if (magnitude > rPeak) rPeak = magnitude;
    rSum += sample * sample;
  }
  const lRms = left.length > 0 ? Math.sqrt(lSum / left.length) : 0;
  let rRms = right.length > 0 ? Math.sqrt(rSum / right.length) : 0;
  if (rSum <= SILENT_SUM_OF_SQUARES && lSum > SOUNDING_SUM_OF_SQUARES) {
    rRms = lRms;
    if (rPeak <= SILENT_PEAK && lPeak > SOUNDING_PEAK) rPeak = lPeak;
  }
  out.lPeak = lPeak;
  out.rPeak = rPeak;
  out.lRms = lRms;
  out.rRms = rRms;
  return out;
}

/** A level falling for `dt` seconds at `rate`; lands on the floor below -58.5 dB. */
export function fallLevel(db: number, rate: number, dt: number): number {
  if (!(db > FLOOR_DB)) return FLOOR_DB;
  const next = FLOOR_DB + (db - FLOOR_DB) * Math.exp(-rate * dt);
  return next < FALL_SNAP_DB ? FLOOR_DB : next;
}

/**
 * Feeds a meter with measured levels (dB): sets peaks and RMS and the clip
 * latch. Per side, a peak at or above the hold sets the hold and restarts its
 * timer; otherwise the timer runs down and, once at 0, the hold falls.
 */
export function feedMeter(
  meter: MeterLevels,
  levels: { lPeak: number; rPeak: number; lRms: number; rRms: number },
  dt: number,
  holdSeconds: number,
): void {
  meter.lPeak = levels.lPeak;
  meter.rPeak = levels.rPeak;
  meter.lRms = levels.lRms;
  meter.rRms = levels.rRms;

  if (levels.lPeak >= meter.lHold) {
    meter.lHold = levels.lPeak;
    meter.holdTimerL = holdSeconds;
  } else {
    meter.holdTimerL = Math.max(0, meter.holdTimerL - dt);
    if (meter.holdTimerL === 0) meter.lHold = Math.max(levels.lPeak, fallLevel(meter.lHold, HOLD_FALL_RATE, dt));
  }

  if (levels.rPeak >= meter.rHold) {
    meter.rHold = levels.rPeak;
    meter.holdTimerR = holdSeconds;
  } else {
    meter.holdTimerR = Math.max(0, meter.holdTimerR - dt);
    if (meter.holdTimerR === 0) meter.rHold = Math.max(levels.rPeak, fallLevel(meter.rHold, HOLD_FALL_RATE, dt));
  }

  if (Math.max(levels.lPeak, levels.rPeak) > 0) meter.clipped = true;
}

/**
 * A meter that is not fed falls toward the floor and its hold timers run
 * down. `stopped`: the deck is not playing, so its hold timers are dropped
 * and its clip latch cleared.
 */
export function fallMeter(meter: MeterLevels, dt: number, stopped: boolean): void {
  meter.lPeak = fallLevel(meter.lPeak, PEAK_FALL_RATE, dt);
  meter.rPeak = fallLevel(meter.rPeak, PEAK_FALL_RATE, dt);
  meter.lRms = fallLevel(meter.lRms, RMS_FALL_RATE, dt);
  meter.rRms = fallLevel(meter.rRms, RMS_FALL_RATE, dt);
  meter.lHold = fallLevel(meter.lHold, HOLD_FALL_RATE, dt);
  meter.rHold = fallLevel(meter.rHold, HOLD_FALL_RATE, dt);
  if (stopped) {
    meter.holdTimerL = 0;
    meter.holdTimerR = 0;
    meter.clipped = false;
  } else {
    meter.holdTimerL = Math.max(0, meter.holdTimerL - dt);
    meter.holdTimerR = Math.max(0, meter.holdTimerR - dt);
  }
}

/** Every level on the floor and no hold timer running (a latch alone needs no animation). */
export function meterAtRest(meter: MeterLevels): boolean {
  return (
    meter.lPeak <= FLOOR_DB &&
    meter.rPeak <= FLOOR_DB &&
    meter.lRms <= FLOOR_DB &&
    meter.rRms <= FLOOR_DB &&
    meter.lHold <= FLOOR_DB &&
    meter.rHold <= FLOOR_DB &&
    meter.holdTimerL <= 0 &&
    meter.holdTimerR <= 0
  );
}

/** Clears a meter's holds and clip latch (the levels themselves keep moving). */
export function clearLatches(meter: MeterLevels): void {
  meter.lHold = FLOOR_DB;
  meter.rHold = FLOOR_DB;
  meter.holdTimerL = 0;
  meter.holdTimerR = 0;
  meter.clipped = false;
}

/**
 * The levels a deck shows for measured linear levels. In normalized audition
 * a peak is shown at most at ceiling + fader, and an RMS at least 1.5 dB under
 * its peak (never below the floor).
 */
export function displayedLevels(
  measured: LinearLevels,
  normalized: boolean,
  ceilingDbtp: number,
  faderDb: number,
  out: LinearLevels,
): LinearLevels {
  let lPeak = dbFromLinear(measured.lPeak);
  let rPeak = dbFromLinear(measured.rPeak);
  let lRms = dbFromLinear(measured.lRms);
  let rRms = dbFromLinear(measured.rRms);
  if (normalized) {
    const limit = ceilingDbtp + faderDb;
    lPeak = Math.min(lPeak, limit);
    rPeak = Math.min(rPeak, limit);
    lRms = Math.max(FLOOR_DB, Math.min(lRms, lPeak - NORMALIZED_RMS_MARGIN_DB));
    rRms = Math.max(FLOOR_DB, Math.min(rRms, rPeak - NORMALIZED_RMS_MARGIN_DB));
  }
  out.lPeak = lPeak;
  out.rPeak = rPeak;
  out.lRms = lRms;
  out.rRms = rRms;
  return out;
}

/**
 * The master bus as the sum of the decks measured in one frame. Call `reset`,
 * `add` each measured deck's shown levels (dB), then `levels` (dB): each
 * side's peak is the sum of linear peaks × 1/√n, its RMS the root of the mean
 * of the squared linear RMS values.
 */
export class MasterSum {
  private count = 0;
  private lPeak = 0;
  private rPeak = 0;
  private lSquares = 0;
  private rSquares = 0;
  private readonly result = { lPeak: FLOOR_DB, rPeak: FLOOR_DB, lRms: FLOOR_DB, rRms: FLOOR_DB };

  reset(): void {
    this.count = 0;
    this.lPeak = 0;
    this.rPeak = 0;
    this.lSquares = 0;
    this.rSquares = 0;
  }

  add(levels: { lPeak: number; rPeak: number; lRms: number; rRms: number }): void {
    this.count += 1;
    this.lPeak += linearFromDb(levels.lPeak);
    this.rPeak += linearFromDb(levels.rPeak);
    this.lSquares += linearFromDb(levels.lRms) ** 2;
    this.rSquares += linearFromDb(levels.rRms) ** 2;
  }

  get measured(): number {
    return this.count;
  }

  /** The summed levels (dB); only meaningful after at least one `add`. */
  levels(): { lPeak: number; rPeak: number; lRms: number; rRms: number } {
    const n = Math.max(1, this.count);
    const scale = 1 / Math.sqrt(n);
    this.result.lPeak = dbFromLinear(this.lPeak * scale);
    this.result.rPeak = dbFromLinear(this.rPeak * scale);
    this.result.lRms = dbFromLinear(Math.sqrt(this.lSquares / n));
    this.result.rRms = dbFromLinear(Math.sqrt(this.rSquares / n));
    return this.result;
  }
}

export interface ScopePoint {
  /** The larger master peak, dB. */
  peak: number;
  /** The mean of the master's two RMS values, dB. */
  rms: number;
}

/** Appends a point of the master to the scope history, dropping the oldest beyond 140. */
export function pushScopePoint(history: ScopePoint[], master: MeterLevels): void {
  history.push({ peak: Math.max(master.lPeak, master.rPeak), rms: (master.lRms + master.rRms) / 2 });
  while (history.length > SCOPE_HISTORY_POINTS) history.shift();
}

/** The frame step in seconds from two timestamps in ms, at most 0.1 s and never negative. */
export function frameSeconds(previousMs: number | null, nowMs: number): number {
  if (previousMs === null) return 0;
  return Math.min(MAX_FRAME_SECONDS, Math.max(0, (nowMs - previousMs) / 1000));
}
