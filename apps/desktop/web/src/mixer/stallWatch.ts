// The frozen-deck watch. The webview's media player now and then leaves an
// element "waiting" right after a seek completes (seen after Raw/Norm
// switches, with the file fully buffered): the deck shows playing while its
// position stands still and its meters rest at -∞. A deck whose position has
// not moved for STALL_SECONDS while it plays is recovered: first by seeking
// again to where it stands, and if that does not free it, by reloading its
// file at that position.

/** How long a playing deck may stand still before it counts as frozen (s). */
export const STALL_SECONDS = 2;
/** Movements smaller than this (s) do not count as moving. */
const STILL_TOLERANCE_SECONDS = 1e-3;

export interface StallWatch {
  lastPosition: number;
  stillSeconds: number;
  /** Recoveries since the deck last moved. */
  attempts: number;
}

export type StallAction = "none" | "reseek" | "reload";

export function newStallWatch(): StallWatch {
  return { lastPosition: Number.NaN, stillSeconds: 0, attempts: 0 };
}

/**
 * Feeds one frame: whether the deck plays, its position (s) and the frame's
 * length (s). Returns what to do: nothing, seek again, or reload.
 */
export function watchStall(watch: StallWatch, playing: boolean, position: number, dt: number): StallAction {
  const moved = !(Math.abs(position - watch.lastPosition) <= STILL_TOLERANCE_SECONDS);
  watch.lastPosition = position;
  if (!playing || moved) {
    watch.stillSeconds = 0;
    if (moved) watch.attempts = 0;
    return "none";
  }
  watch.stillSeconds += dt;
  if (watch.stillSeconds < STALL_SECONDS) return "none";
  watch.stillSeconds = 0;
  watch.attempts += 1;
  return watch.attempts === 1 ? "reseek" : "reload";
}
