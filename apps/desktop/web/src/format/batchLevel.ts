// What the control deck says of the batch before Process: its figures at the
// current target and its common level, as the back end computed them
// (summarize_batch_level). Pure functions of the answer and the track names.

import type { BatchLevelSummary } from "../client/types";

/** Held-down tracks named before the rest are counted ("+2 more"). */
export const NAMED_HOLDERS = 3;

function count(n: number, one: string, many: string): string {
  return `${n} ${n === 1 ? one : many}`;
}

/** "A, B, C +2 more": the first few names, then how many are left unnamed. */
export function holderNames(names: readonly string[]): string {
  const named = names.slice(0, NAMED_HOLDERS).join(", ");
  const rest = names.length - NAMED_HOLDERS;
  return rest > 0 ? `${named} +${rest} more` : named;
}

/** The common level button's title: what the level is, what holds it down, what a click does. */
export function commonLevelTitle(levelLufs: number, holders: readonly string[]): string {
  const heldDown = holders.length > 0 ? ` (held down by: ${holders.join(", ")})` : "";
  return (
    `Common level: ${levelLufs.toFixed(1)} LUFS, the loudest target every checked track reaches ` +
    `without the limiter${heldDown}. Click to set the target to it.`
  );
}

/**
 * The batch at the current target, one part per figure that is not zero:
 * "3 reach -9.0 LUFS", "2 fall short by up to 5.4 dB", "1 turned down (true
 * peak over the ceiling)", "2 limited". Tracks in Preserve Dynamics mode reach
 * the target or fall short; limited ones (Match Target) reach it with the
 * limiter.
 */
export function batchLevelParts(summary: BatchLevelSummary, targetLufs: number): string[] {
  const parts: string[] = [];
  const preserved = summary.reachingCount + summary.shortCount;
  if (preserved > 0) {
    parts.push(`${count(summary.reachingCount, "reaches", "reach")} ${targetLufs.toFixed(1)} LUFS`);
  }
  if (summary.shortCount > 0) {
    parts.push(
      `${count(summary.shortCount, "falls", "fall")} short by up to ${summary.largestShortfallDb.toFixed(1)} dB`,
    );
  }
  if (summary.turnedDownCount > 0) {
    parts.push(`${summary.turnedDownCount} turned down (true peak over the ceiling)`);
  }
  if (summary.limitedCount > 0) parts.push(`${summary.limitedCount} limited`);
  return parts;
}

/** The "Limit these" button's title. */
export function limitTheseTitle(liftedLevelLufs: number): string {
  return (
    "Match Target (the limiter) for these tracks only: the common level rises to " +
    `${liftedLevelLufs.toFixed(1)} LUFS`
  );
}

export const UNLIMIT_TITLE = "Plan the limited tracks with the batch's mode again";
