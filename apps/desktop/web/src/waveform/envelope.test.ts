import { describe, expect, it } from "vitest";
import {
  binIndexAt,
  binLengthSeconds,
  binPeak,
  binPeakLevelAt,
  binRange,
  envelopeDuration,
  isEnvelopeAcceptable,
  largestAbsoluteValue,
  visibleBins,
} from "./envelope";
import { envelope, FINGERPRINT, monoEnvelope } from "./testEnvelopes";
import { comparisonWindow } from "./viewport";

describe("envelope timing", () => {
  it("derives duration and bin length from frames and rate", () => {
    const e = monoEnvelope(10, () => 0.5, { framesPerBin: 512, decodedFrames: 4700, sampleRate: 44100 });
    expect(envelopeDuration(e)).toBeCloseTo(4700 / 44100, 12);
    // 512-frame bins at 44.1 kHz print as 11.6 ms.
    expect((binLengthSeconds(e) * 1000).toFixed(1)).toBe("11.6");
    expect(envelopeDuration({ ...e, sampleRate: 0 })).toBe(0);
    expect(binLengthSeconds({ ...e, framesPerBin: 0 })).toBe(0);
  });

  // 4 bins of 1 s each (framesPerBin = sampleRate).
  const oneSecondBins = monoEnvelope(4, () => 0.5, { sampleRate: 1000, framesPerBin: 1000 });

  it.each([
    ["start", 0, 0],
    ["inside the second bin", 1.5, 1],
    ["a bin boundary belongs to the later bin", 2, 2],
    ["the last instant", 3.999, 3],
    ["past the end clamps to the last bin", 40, 3],
    ["negative clamps to the first bin", -2, 0],
    ["NaN", Number.NaN, 0],
  ])("bin index at %s", (_name, t, expected) => {
    expect(binIndexAt(oneSecondBins, t)).toBe(expected);
  });

  it("bin index is 0 without bins or without a bin length", () => {
    expect(binIndexAt({ ...oneSecondBins, bins: [] }, 2.5)).toBe(0);
    expect(binIndexAt({ ...oneSecondBins, framesPerBin: 0 }, 2.5)).toBe(0);
  });

  // 80 bins of 0.1 s: an 8-second track.
  const eightSeconds = monoEnvelope(80, () => 0.5, { sampleRate: 1000, framesPerBin: 100 });

  it.each([
    { zoom: 1, pan: 0, first: 0, last: 80 },
    { zoom: 2, pan: 0, first: 0, last: 40 },
    { zoom: 2, pan: 1, first: 40, last: 80 },
    { zoom: 4, pan: 0.5, first: 30, last: 50 },
    { zoom: 8, pan: 0, first: 0, last: 10 },
    // The last eighth of the track.
    { zoom: 8, pan: 1, first: 70, last: 80 },
  ] as const)("visible bins at zoom $zoom, pan $pan", ({ zoom, pan, first, last }) => {
    const window = comparisonWindow(envelopeDuration(eightSeconds), { zoom, pan });
    expect(visibleBins(eightSeconds, window.start, window.end)).toEqual({ first, last });
  });

  it("visible bins of a window that reaches past a shorter envelope stop at its last bin", () => {
    expect(visibleBins(eightSeconds, 7.25, 12)).toEqual({ first: 72, last: 80 });
    expect(visibleBins(eightSeconds, 9, 12)).toEqual({ first: 80, last: 80 });
    expect(visibleBins({ ...eightSeconds, framesPerBin: 0 }, 0, 8)).toEqual({ first: 0, last: 0 });
  });
});

describe("bin values", () => {
  it("takes the range over channels and the peak of its extremes", () => {
    const bin: [number, number][] = [
      [-0.25, 0.5],
      [-0.75, 0.25],
    ];
    expect(binRange(bin)).toEqual([-0.75, 0.5]);
    expect(binPeak(bin)).toBe(0.75);
    expect(binPeak([[0.1, 0.3]])).toBe(0.3);
    expect(binRange([])).toEqual([0, 0]);
  });

  it("finds the largest absolute value of all bins and channels", () => {
    const e = envelope([
      [[-0.2, 0.4], [-0.1, 0.1]],
      [[-0.3, 0.3], [-0.9, 0.2]],
    ]);
    expect(largestAbsoluteValue(e)).toBe(0.9);
    expect(largestAbsoluteValue(null)).toBe(0);
  });

  // Bins of 1 s: peaks 0.5, 1.0, silence.
  const e = envelope([[[-0.5, 0.25]], [[-0.1, 1]], [[0, 0]]], { sampleRate: 1000, framesPerBin: 1000, decodedFrames: 2500 });

  it.each([
    ["the first bin", 0.2, 20 * Math.log10(0.5)],
    ["full scale", 1.5, 0],
    ["silence reads -96", 2.2, -96],
    ["the end of the audio", 2.5, null],
    ["past the end", 3, null],
    ["negative", -0.1, null],
    ["not finite", Number.POSITIVE_INFINITY, null],
    ["NaN", Number.NaN, null],
  ])("bin peak level at %s", (_name, t, expected) => {
    const level = binPeakLevelAt(e, t);
    if (expected === null) expect(level).toBeNull();
    else expect(level).toBeCloseTo(expected, 9);
  });

  it("bin peak level needs bins", () => {
    expect(binPeakLevelAt({ ...e, bins: [] }, 0.2)).toBeNull();
    expect(binPeakLevelAt(null, 0.2)).toBeNull();
  });
});

describe("envelope identity", () => {
  const good = monoEnvelope(3);

  it.each([
    ["a matching envelope", good, true],
    ["another file's fingerprint", { ...good, fingerprint: "f".repeat(64) }, false],
    ["the fingerprint in upper case", { ...good, fingerprint: FINGERPRINT.toUpperCase() }, false],
    ["another layout version", { ...good, schemaVersion: 2 }, false],
    ["no bins", { ...good, bins: [] }, false],
    ["a zero sample rate", { ...good, sampleRate: 0 }, false],
    ["no decoded frames", { ...good, decodedFrames: 0 }, false],
    ["a zero bin size", { ...good, framesPerBin: 0 }, false],
    ["a negative bin size", { ...good, framesPerBin: -256 }, false],
    ["null", null, false],
    ["a string", "envelope", false],
  ])("accepts %s: %s", (_name, answer, expected) => {
    expect(isEnvelopeAcceptable(answer, FINGERPRINT)).toBe(expected);
  });
});
