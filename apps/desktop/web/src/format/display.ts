// Display formats of measurements and file facts, shared by the library table,
// the inspector, the audit and the mixer. Every function takes the raw value
// as the records carry it (null or undefined for "not measured") and never
// throws; units are in the function names (LUFS, dBTP, dBFS, dB, seconds,
// bytes).

import type { OutputVerification } from "../client/types";

type MaybeNumber = number | null | undefined;

function isNumber(value: MaybeNumber): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

/**
 * A number with its sign and `decimals` decimals: "-" below 0, "+" above, and
 * at exactly 0 "+" only with `plusAtZero` ("+0.0" for a gain, "0.00" for a
 * level). A value that rounds to zero keeps its side of zero ("+0.00" just
 * above, "-0.00" just below): for a peak that is the difference between over
 * and under the line.
 */
export function formatSigned(value: number, decimals: number, plusAtZero: boolean): string {
  const sign = value > 0 || (plusAtZero && value >= 0) ? "+" : "";
  return `${sign}${value.toFixed(decimals)}`;
}

/** "+" above 0, two decimals, then the unit. */
function signedLevel(value: MaybeNumber, unit: string): string {
  if (!isNumber(value)) return `— ${unit}`;
  return `${formatSigned(value, 2, false)} ${unit}`;
}

/** Loudness in LUFS: "-5.43 LUFS", "+0.50 LUFS", "— LUFS" when missing or not finite. */
export function formatLoudness(lufs: MaybeNumber): string {
  return signedLevel(lufs, "LUFS");
}

/** True peak in dBTP: "+0.78 dBTP", "— dBTP" when missing. */
export function formatTruePeak(dbtp: MaybeNumber): string {
  return signedLevel(dbtp, "dBTP");
}

/** Sample peak in dBFS: "0.00 dBFS", "— dBFS" when missing. */
export function formatSamplePeak(dbfs: MaybeNumber): string {
  return signedLevel(dbfs, "dBFS");
}

/** Gain in dB: "+" for values ≥ 0, "0.00 dB" when missing or not finite. */
export function formatGain(db: MaybeNumber): string {
  if (!isNumber(db)) return "0.00 dB";
  return `${formatSigned(db, 2, true)} dB`;
}

/** Seconds as minutes ":" two-digit seconds, floored; "0:00" for missing, zero, negative or not finite. */
export function formatDuration(seconds: MaybeNumber): string {
  if (!isNumber(seconds) || seconds <= 0) return "0:00";
  const whole = Math.floor(seconds);
  const minutes = Math.floor(whole / 60);
  return `${minutes}:${String(whole % 60).padStart(2, "0")}`;
}

const SIZE_UNITS = ["B", "KB", "MB", "GB"] as const;

/**
 * Bytes in B, KB, MB or GB (powers of 1024) with one decimal: "1.5 KB".
 * "0 B" for 0 (and for negative or non-finite sizes). A value that would
 * print as "1024.0" of one unit moves up to "1.0" of the next.
 */
export function formatFileSize(bytes: MaybeNumber): string {
  if (!isNumber(bytes) || bytes <= 0) return "0 B";
  let unit = 0;
  let value = bytes;
  while (unit < SIZE_UNITS.length - 1 && Number(value.toFixed(1)) >= 1024) {
    value /= 1024;
    unit += 1;
  }
  return `${value.toFixed(1)} ${SIZE_UNITS[unit]}`;
}

/** Sample rate in kHz without trailing zeros: 44100 → "44.1", 48000 → "48", 22050 → "22.05". */
export function formatKilohertz(hz: number): string {
  return String(Number((hz / 1000).toFixed(3)));
}

/** "WAV • 44.1k"; only the container when the rate is unknown (a failed import's placeholder). */
export function formatContainerAndRate(container: string, sampleRateHz: number): string {
  const name = (container.trim() === "" ? "unknown" : container).toUpperCase();
  if (!isNumber(sampleRateHz) || sampleRateHz <= 0) return name;
  return `${name} • ${formatKilohertz(sampleRateHz)}k`;
}

/** A target or ceiling as the deck shows it: one decimal, no unit ("-12.0"). */
export function formatSetting(value: number): string {
  return value.toFixed(1);
}

/**
 * What the timing-alignment check found: the offset of the output's audio against the source's
 * (late or early by N frames), or the length that differs; nothing to add when it passed or
 * was not made.
 */
export function timingText(verification: OutputVerification): string {
  const offset = verification.alignmentOffsetFrames;
  if (verification.timingAlignment === "Passed") return "offset 0 frames, lengths equal";
  if (verification.timingAlignment !== "Failed") return "";
  if (typeof offset === "number" && offset !== 0) {
    return `${Math.abs(offset)} frames ${offset > 0 ? "late" : "early"}`;
  }
  const difference = verification.sampleDurationOutput - verification.sampleDurationSource;
  if (difference !== 0) return `${Math.abs(difference)} frames ${difference > 0 ? "longer" : "shorter"}`;
  return "";
}
