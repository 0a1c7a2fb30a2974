// Reading an overview envelope: its duration, the bins that cover a time or a
// window, the peaks of a bin, and whether an answer is the envelope that was
// asked for. Times are in seconds from the start of the decoded audio; sample
// values are linear, full scale ±1.0.

import type { Envelope } from "../client/types";
import { samplePeakLevel } from "./levels";

/** The only envelope layout this page reads. */
export const ENVELOPE_SCHEMA_VERSION = 1;

/** One bin: a [minimum, maximum] pair per channel, channel 0 first. */
export type EnvelopeBin = readonly (readonly [number, number])[];

function positive(value: number): boolean {
  return typeof value === "number" && Number.isFinite(value) && value > 0;
}

/** Seconds of decoded audio; 0 when the rate or the frame count is not positive. */
export function envelopeDuration(envelope: Envelope): number {
  if (!positive(envelope.sampleRate) || !positive(envelope.decodedFrames)) return 0;
  return envelope.decodedFrames / envelope.sampleRate;
}

/** Seconds one bin covers (the last bin may cover less); 0 when unknown. */
export function binLengthSeconds(envelope: Envelope): number {
  if (!positive(envelope.sampleRate) || !positive(envelope.framesPerBin)) return 0;
  return envelope.framesPerBin / envelope.sampleRate;
}

/** [smallest minimum, largest maximum] over the bin's channels; [0, 0] for a bin without channels. */
export function binRange(bin: EnvelopeBin): [number, number] {
  if (bin.length === 0) return [0, 0];
  let low = Infinity;
  let high = -Infinity;
  for (const [min, max] of bin) {
    if (min < low) low = min;
    if (max > high) high = max;
  }
  return [low, high];
}

/** Largest absolute value among the bin's minima and maxima. */
export function binPeak(bin: EnvelopeBin): number {
  const [low, high] = binRange(bin);
  return Math.max(Math.abs(low), Math.abs(high));
}

/** The peak of one channel of a bin (0 when the bin lacks that channel). */
export function channelPeak(bin: EnvelopeBin, channel: number): number {
  const pair = bin[channel];
  return pair === undefined ? 0 : Math.max(Math.abs(pair[0]), Math.abs(pair[1]));
}

/**
 * The bin that holds time t, clamped to the valid bins. 0 when there are no
 * bins, the bin length is not positive or t is not a number.
 */
export function binIndexAt(envelope: Envelope, seconds: number): number {
  const length = binLengthSeconds(envelope);
  const count = envelope.bins.length;
  if (count === 0 || length <= 0 || Number.isNaN(seconds)) return 0;
  const index = Math.floor(seconds / length);
  return Math.min(count - 1, Math.max(0, index));
}

/** Bins [first, last) that a window [start, end] in seconds touches. */
export interface BinSpan {
  first: number;
  /** Exclusive. */
  last: number;
}

export function visibleBins(envelope: Envelope, start: number, end: number): BinSpan {
  const length = binLengthSeconds(envelope);
  const count = envelope.bins.length;
  if (count === 0 || length <= 0 || !(end > start)) return { first: 0, last: 0 };
  const first = Math.max(0, Math.floor(start / length));
  const last = Math.min(count, Math.ceil(end / length));
  return { first: Math.min(first, last), last };
}

/** Largest absolute sample value of all bins and channels; 0 without an envelope. */
export function largestAbsoluteValue(envelope: Envelope | null | undefined): number {
  if (envelope === null || envelope === undefined) return 0;
  let largest = 0;
  for (const bin of envelope.bins) {
    for (const [min, max] of bin) {
      const peak = Math.max(Math.abs(min), Math.abs(max));
      if (peak > largest) largest = peak;
    }
  }
  return largest;
}

/**
 * The sample-peak level (dBFS) of the bin at time t; null when t is not
 * finite, negative, at or beyond the end of the audio, or there are no bins.
 */
export function binPeakLevelAt(envelope: Envelope | null | undefined, seconds: number): number | null {
  if (envelope === null || envelope === undefined) return null;
  if (!Number.isFinite(seconds) || seconds < 0) return null;
  if (envelope.bins.length === 0 || seconds >= envelopeDuration(envelope)) return null;
  return samplePeakLevel(binPeak(envelope.bins[binIndexAt(envelope, seconds)]!));
}

/**
 * Whether an answer of `get_waveform` may be shown for the file that was
 * asked for: the verified fingerprint is the requested one (exactly), the
 * layout is the known one, there is audio, and the rates are usable.
 */
export function isEnvelopeAcceptable(envelope: unknown, requestedFingerprint: string): envelope is Envelope {
  if (typeof envelope !== "object" || envelope === null) return false;
  const e = envelope as Partial<Envelope>;
  return (
    typeof e.fingerprint === "string" &&
    e.fingerprint === requestedFingerprint &&
    e.schemaVersion === ENVELOPE_SCHEMA_VERSION &&
    Array.isArray(e.bins) &&
    e.bins.length > 0 &&
    positive(e.sampleRate as number) &&
    positive(e.decodedFrames as number) &&
    positive(e.framesPerBin as number)
  );
}

/** Channels drawn for an envelope: 1 (mono) or 2. */
export function drawnChannels(envelope: Envelope): 1 | 2 {
  return envelope.channels >= 2 ? 2 : 1;
}
