import { describe, expect, it } from "vitest";
import { FLOOR_METER, type MeterLevels } from "./deck";
import {
  displayedLevels,
  fallLevel,
  fallMeter,
  feedMeter,
  frameSeconds,
  MasterSum,
  measureStereo,
  meterAtRest,
  pushScopePoint,
  SCOPE_HISTORY_POINTS,
  type LinearLevels,
  type ScopePoint,
} from "./metering";

const WINDOW = 512;

function sine(amplitude: number): Float32Array {
  const samples = new Float32Array(WINDOW);
  for (let index = 0; index < WINDOW; index += 1) samples[index] = amplitude * Math.sin((2 * Math.PI * index) / 64);
  return samples;
}

function constant(value: number): Float32Array {
  return new Float32Array(WINDOW).fill(value);
}

const levels = (): LinearLevels => ({ lPeak: 0, rPeak: 0, lRms: 0, rRms: 0 });

describe("peak and RMS of the analyser windows", () => {
  it.each([
    {
      name: "stereo sine",
      left: sine(0.5),
      right: sine(0.25),
      expected: { lPeak: 0.5, rPeak: 0.25, lRms: 0.5 / Math.SQRT2, rRms: 0.25 / Math.SQRT2 },
    },
    {
      name: "a negative peak counts by its magnitude",
      left: constant(-0.8),
      right: constant(0.1),
      expected: { lPeak: 0.8, rPeak: 0.1, lRms: 0.8, rRms: 0.1 },
    },
    {
      name: "mono fallback: a silent right side takes the left values",
      left: sine(0.5),
      right: constant(0),
      expected: { lPeak: 0.5, rPeak: 0.5, lRms: 0.5 / Math.SQRT2, rRms: 0.5 / Math.SQRT2 },
    },
    {
      name: "a right side of denormal dust counts as silent",
      left: sine(0.5),
      right: constant(1e-9),
      expected: { lPeak: 0.5, rPeak: 0.5, lRms: 0.5 / Math.SQRT2, rRms: 0.5 / Math.SQRT2 },
    },
    {
      // Sum of squares 512 × 4e-14 ≈ 2e-11: below the sounding threshold.
      name: "no fallback when the left side is nearly silent too",
      left: constant(2e-7),
      right: constant(0),
      expected: { lPeak: 2e-7, rPeak: 0, lRms: 2e-7, rRms: 0 },
    },
    {
      name: "a quiet but present right side keeps its own values",
      left: sine(0.5),
      right: constant(0.001),
      expected: { lPeak: 0.5, rPeak: 0.001, lRms: 0.5 / Math.SQRT2, rRms: 0.001 },
    },
    {
      name: "left peak too small to lend: only the RMS is taken",
      left: constant(5e-6),
      right: constant(0),
      expected: { lPeak: 5e-6, rPeak: 0, lRms: 5e-6, rRms: 5e-6 },
    },
  ])("$name", ({ left, right, expected }) => {
    const out = measureStereo(left, right, levels());
    expect(out.lPeak).toBeCloseTo(expected.lPeak, 6);
    expect(out.rPeak).toBeCloseTo(expected.rPeak, 6);
    expect(out.lRms).toBeCloseTo(expected.lRms, 4);
    expect(out.rRms).toBeCloseTo(expected.rRms, 4);
  });
});

describe("shown levels", () => {
  it.each([
    {
      name: "raw audition shows what was measured",
      normalized: false,
      measured: { lPeak: 1.122, rPeak: 0.5, lRms: 1.122, rRms: 0.25 },
      expected: { lPeak: 1.0, rPeak: -6.02, lRms: 1.0, rRms: -12.04 },
    },
    {
      name: "normalized: peaks at most ceiling + fader, RMS 1.5 dB under its peak",
      normalized: true,
      measured: { lPeak: 1.122, rPeak: 0.5, lRms: 1.122, rRms: 0.25 },
      expected: { lPeak: -4, rPeak: -6.02, lRms: -5.5, rRms: -12.04 },
    },
    {
      name: "normalized silence stays on the floor",
      normalized: true,
      measured: { lPeak: 0, rPeak: 0, lRms: 0, rRms: 0 },
      expected: { lPeak: -60, rPeak: -60, lRms: -60, rRms: -60 },
    },
  ])("$name", ({ normalized, measured, expected }) => {
    // ceiling -1 dBTP, fader -3 dB
    const out = displayedLevels(measured, normalized, -1, -3, levels());
    expect(out.lPeak).toBeCloseTo(expected.lPeak, 2);
    expect(out.rPeak).toBeCloseTo(expected.rPeak, 2);
    expect(out.lRms).toBeCloseTo(expected.lRms, 2);
    expect(out.rRms).toBeCloseTo(expected.rRms, 2);
  });
});

describe("falling meters", () => {
  it.each([
    [-60, 9, 0.1, -60],
    [0, 9, 0, 0],
    [0, 9, 0.1, -60 + 60 * Math.exp(-0.9)],
    [-6, 5.5, 0.05, -60 + 54 * Math.exp(-0.275)],
    [-57, 7.5, 0.1, -60], // -58.58 snaps to the floor
    [-50, 9, 0.1, -60 + 10 * Math.exp(-0.9)],
  ])("%f dB falling at %f/s for %f s → %f dB", (db, rate, dt, expected) => {
    expect(fallLevel(db, rate, dt)).toBeCloseTo(expected, 6);
  });

  it("falls peaks, RMS and holds at their own rates; a stopped deck drops timers and its latch", () => {
    const meter: MeterLevels = { ...FLOOR_METER, lPeak: -6, rPeak: -6, lRms: -10, rRms: -10, lHold: -3, rHold: -3 };
    meter.holdTimerL = 0.5;
    meter.clipped = true;
    fallMeter(meter, 0.1, false);
    expect(meter.lPeak).toBeCloseTo(-60 + 54 * Math.exp(-0.9), 6);
    expect(meter.lRms).toBeCloseTo(-60 + 50 * Math.exp(-0.75), 6);
    expect(meter.lHold).toBeCloseTo(-60 + 57 * Math.exp(-0.55), 6);
    // A deck still playing (muted, not cued) keeps its latch; its timer runs down.
    expect(meter.holdTimerL).toBeCloseTo(0.4, 10);
    expect(meter.clipped).toBe(true);
    fallMeter(meter, 0.1, true);
    expect(meter.holdTimerL).toBe(0);
    expect(meter.clipped).toBe(false);

    for (let frame = 0; frame < 200 && !meterAtRest(meter); frame += 1) fallMeter(meter, 0.016, true);
    expect(meterAtRest(meter)).toBe(true);
    expect(meter.lHold).toBe(-60);
  });
});

describe("holds and clip latches", () => {
  const at = (peak: number) => ({ lPeak: peak, rPeak: peak, lRms: peak - 3, rRms: peak - 3 });

  it("holds the highest peak for 1.1 s, then lets it fall", () => {
    const meter: MeterLevels = { ...FLOOR_METER };
    feedMeter(meter, at(-3), 0.016, 1.1);
    expect(meter.lHold).toBe(-3);
    expect(meter.holdTimerL).toBe(1.1);

    // Quieter peaks: the hold stays while its timer runs down.
    let elapsed = 0;
    while (elapsed < 1.05) {
      feedMeter(meter, at(-20), 0.05, 1.1);
      elapsed += 0.05;
      expect(meter.lHold).toBe(-3);
    }
    feedMeter(meter, at(-20), 0.05, 1.1);
    expect(meter.holdTimerL).toBe(0);
    const held = meter.lHold;
    expect(held).toBeLessThan(-3);
    feedMeter(meter, at(-20), 0.05, 1.1);
    expect(meter.lHold).toBeLessThan(held);

    // A peak at the hold restarts it.
    feedMeter(meter, at(meter.lHold), 0.05, 1.1);
    expect(meter.holdTimerL).toBe(1.1);
  });

  it("never lets a falling hold drop under the current peak", () => {
    const meter: MeterLevels = { ...FLOOR_METER, lHold: -10, rHold: -10 };
    feedMeter(meter, at(-10.5), 0.1, 1.1);
    expect(meter.lHold).toBe(-10.5);
  });

  it("latches the clip above 0 dB only", () => {
    const meter: MeterLevels = { ...FLOOR_METER };
    feedMeter(meter, { lPeak: 0, rPeak: -1, lRms: -3, rRms: -3 }, 0.016, 1.1);
    expect(meter.clipped).toBe(false);
    feedMeter(meter, { lPeak: -1, rPeak: 0.01, lRms: -3, rRms: -3 }, 0.016, 1.1);
    expect(meter.clipped).toBe(true);
    feedMeter(meter, at(-20), 0.016, 1.1);
    expect(meter.clipped).toBe(true);
  });
});

describe("master sum", () => {
  it.each([
    {
      name: "one deck passes unchanged",
      decks: [{ lPeak: -6, rPeak: -8, lRms: -12, rRms: -14 }],
      expected: { lPeak: -6, rPeak: -8, lRms: -12, rRms: -14 },
    },
    {
      name: "two equal decks: peaks +3.01 dB (sum / √2), RMS unchanged",
      decks: [
        { lPeak: -6, rPeak: -6, lRms: -12, rRms: -12 },
        { lPeak: -6, rPeak: -6, lRms: -12, rRms: -12 },
      ],
      expected: { lPeak: -2.99, rPeak: -2.99, lRms: -12, rRms: -12 },
    },
    {
      name: "a silent deck still counts in n",
      decks: [
        { lPeak: 0, rPeak: 0, lRms: -6, rRms: -6 },
        { lPeak: -60, rPeak: -60, lRms: -60, rRms: -60 },
      ],
      expected: { lPeak: -3.01, rPeak: -3.01, lRms: -9.01, rRms: -9.01 },
    },
  ])("$name", ({ decks, expected }) => {
    const sum = new MasterSum();
    sum.reset();
    for (const deck of decks) sum.add(deck);
    expect(sum.measured).toBe(decks.length);
    const out = sum.levels();
    expect(out.lPeak).toBeCloseTo(expected.lPeak, 2);
    expect(out.rPeak).toBeCloseTo(expected.rPeak, 2);
    expect(out.lRms).toBeCloseTo(expected.lRms, 2);
    expect(out.rRms).toBeCloseTo(expected.rRms, 2);
  });
});

describe("scope history and frame steps", () => {
  it("keeps the newest 140 points of the larger peak and the mean RMS", () => {
    const history: ScopePoint[] = [];
    for (let index = 0; index < 150; index += 1) {
      pushScopePoint(history, { ...FLOOR_METER, lPeak: -index, rPeak: -index - 2, lRms: -20, rRms: -30 });
    }
    expect(history).toHaveLength(SCOPE_HISTORY_POINTS);
    expect(history[0]).toEqual({ peak: -10, rms: -25 });
    expect(history[139]).toEqual({ peak: -149, rms: -25 });
  });

  it.each([
    [null, 1000, 0],
    [1000, 1016, 0.016],
    [1000, 1500, 0.1],
    [1000, 990, 0],
  ])("from %s ms to %f ms counts %f s", (previous, now, seconds) => {
    expect(frameSeconds(previous, now)).toBeCloseTo(seconds, 10);
  });
});
