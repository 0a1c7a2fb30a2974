import { describe, expect, it } from "vitest";
import { ceilingAmplitude, peakHighlight, samplePeakLevel } from "./levels";

describe("level conversions", () => {
  it.each([
    [1, 0],
    [0.5, -6.0206],
    [0.1, -20],
    [0.0000159, -95.97],
    // At or below the silence threshold, and for nonsense values: -96.
    [0.0000158, -96],
    [0, -96],
    [-0.5, -96],
    [Number.NaN, -96],
  ])("sample-peak level of %d is %d dBFS", (value, expected) => {
    expect(samplePeakLevel(value)).toBeCloseTo(expected, 2);
  });

  it.each([
    [-1, 0.8913],
    [0, 1],
    [-6, 0.5012],
    [-0.5, 0.9441],
  ])("ceiling %d dBTP is amplitude %d", (ceiling, expected) => {
    expect(ceilingAmplitude(ceiling)).toBeCloseTo(expected, 4);
  });

  it("converts back and forth", () => {
    for (const db of [-24, -12, -3, -1, -0.1]) {
      expect(samplePeakLevel(ceilingAmplitude(db))).toBeCloseTo(db, 9);
    }
  });
});

describe("highlighted peaks against a -1 dBTP ceiling", () => {
  const a = ceilingAmplitude(-1);

  it.each([
    [0.5, null],
    [0.8733, null],
    // 98 % of 0.89125 is 0.87343.
    [0.8735, "near"],
    [0.89, "near"],
    [0.8913, "over"],
    [1.2, "over"],
    [Number.NaN, null],
  ])("peak %d", (peak, expected) => {
    expect(peakHighlight(peak, a)).toBe(expected);
  });

  it("no ceiling, no highlight", () => {
    expect(peakHighlight(1, 0)).toBeNull();
  });
});
