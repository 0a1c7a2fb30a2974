// Phrase jumps: a deck set to "intro", "break" or "drop" keeps replaying the
// four seconds after its phrase point. Times are in seconds.

export type PhraseMode = "auto" | "intro" | "break" | "drop";

export const PHRASE_MODES: readonly PhraseMode[] = ["auto", "intro", "break", "drop"];

/** How far playback may run past the phrase point before it is moved back. */
export const PHRASE_WINDOW_SECONDS = 4;

export function isPhraseMode(value: unknown): value is PhraseMode {
  return PHRASE_MODES.includes(value as PhraseMode);
}

/**
 * The phrase point of a deck: 0.05 s (intro), 35 % (break) or 60 % (drop) of
 * the duration; null for "auto" and for an unknown (zero, negative, infinite)
 * duration.
 */
export function phrasePoint(mode: PhraseMode, durationSeconds: number): number | null {
  if (mode === "auto" || !Number.isFinite(durationSeconds) || durationSeconds <= 0) return null;
  if (mode === "intro") return 0.05;
  return durationSeconds * (mode === "break" ? 0.35 : 0.6);
}

/** Where playback must move to now, or null when it may stay where it is. */
export function phraseJumpTarget(mode: PhraseMode, durationSeconds: number, positionSeconds: number): number | null {
  const point = phrasePoint(mode, durationSeconds);
  if (point === null) return null;
  return Math.abs(positionSeconds - point) > PHRASE_WINDOW_SECONDS ? point : null;
}
