// Level conversions of the waveform views: linear sample values to dBFS and a
// true-peak ceiling (dBTP) to the linear amplitude the envelope is compared
// with. The floor here is -96 dBFS (about 16-bit resolution); the mixer's
// meters use their own, higher floor.

/** Level shown for silence, dBFS. */
export const SILENCE_DBFS = -96;

/** Values at or below this read as silence (-96 dBFS). */
export const SILENCE_AMPLITUDE = 0.0000158;

/** Sample-peak level in dBFS of a linear value: -96 at or below 0.0000158 (and for NaN). */
export function samplePeakLevel(value: number): number {
  if (!(value > SILENCE_AMPLITUDE)) return SILENCE_DBFS;
  return 20 * Math.log10(value);
}

/** Linear amplitude of a ceiling in dBTP: 10^(c / 20); -1 dBTP → 0.8913. */
export function ceilingAmplitude(ceilingDbtp: number): number {
  return 10 ** (ceilingDbtp / 20);
}

/** A bin whose peak reaches this share of the ceiling amplitude is highlighted. */
export const NEAR_CEILING_SHARE = 0.98;

/** "over": the peak reaches the ceiling amplitude; "near": it reaches 98 % of it. */
export type PeakHighlight = "over" | "near";

export function peakHighlight(peak: number, ceiling: number): PeakHighlight | null {
  if (!(ceiling > 0) || !Number.isFinite(peak)) return null;
  if (peak >= ceiling) return "over";
  if (peak >= NEAR_CEILING_SHARE * ceiling) return "near";
  return null;
}
