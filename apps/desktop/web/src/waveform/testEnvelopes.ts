// Small envelopes for the waveform tests.

import type { Envelope } from "../client/types";

export const FINGERPRINT = "0123456789abcdef".repeat(4);

/**
 * An envelope whose bins are given as per-channel [min, max] pairs; the frame
 * count defaults to full bins.
 */
export function envelope(
  bins: [number, number][][],
  options: Partial<Omit<Envelope, "bins">> = {},
): Envelope {
  const framesPerBin = options.framesPerBin ?? 256;
  return {
    schemaVersion: 1,
    fingerprint: FINGERPRINT,
    sampleRate: 44100,
    channels: bins[0]?.length ?? 1,
    decodedFrames: bins.length * framesPerBin,
    framesPerBin,
    bins,
    ...options,
  };
}

/** A mono envelope of `count` bins, each [-v, v] with v from `value(i)`. */
export function monoEnvelope(
  count: number,
  value: (index: number) => number = () => 0.5,
  options: Partial<Omit<Envelope, "bins">> = {},
): Envelope {
  return envelope(
    Array.from({ length: count }, (_, i) => [[-value(i), value(i)]]),
    options,
  );
}
