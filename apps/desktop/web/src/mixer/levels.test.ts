import { describe, expect, it } from "vitest";
import {
  clampTrimDb,
  dbFromLinear,
  faderCapPercent,
  faderDbFromPercent,
  linearFromDb,
  meterPosition,
} from "./levels";
import { loudnessBarPercent, segmentColor, segmentCount, segmentState, holdMarkerColor } from "./meterLayout";
import { railLayout } from "./layout";

describe("dB and linear amplitude", () => {
  it.each([
    [1, 0],
    [0.5, -6.0206],
    [2, 6.0206],
    [0.001, -60],
    [0.00011, -79.17],
    [0.0001, -60],
    [0, -60],
    [-0.5, -60],
    [Number.NaN, -60],
  ])("dB of %f is %f", (amplitude, db) => {
    // 0.00011 lies just above the silence threshold: the true value, not the floor.
    expect(dbFromLinear(amplitude)).toBeCloseTo(db, 2);
  });

  it.each([
    [0, 1],
    [-6.0206, 0.5],
    [6, 1.9953],
    [-59.9, 0.0010116],
    [-60, 0],
    [-90, 0],
  ])("linear of %f dB is %f", (db, amplitude) => {
    expect(linearFromDb(db)).toBeCloseTo(amplitude, 4);
  });
});

describe("meter position", () => {
  it.each([
    [-90, 0],
    [-48, 0],
    [-33, 0.175],
    [-18, 0.35],
    [-7.5, 0.675],
    [0, 0.35 + (18 / 21) * 0.65],
    [3, 1],
    [10, 1],
  ])("%f dB sits at %f", (db, position) => {
    expect(meterPosition(db)).toBeCloseTo(position, 6);
  });

  it("rises steadily across the knee at -18 dB", () => {
    let previous = -1;
    for (let db = -50; db <= 4; db += 0.25) {
      const position = meterPosition(db);
      expect(position).toBeGreaterThanOrEqual(previous);
      previous = position;
    }
    expect(meterPosition(-18.0001)).toBeCloseTo(meterPosition(-17.9999), 4);
  });
});

describe("fader cap", () => {
  it.each([
    [6, 6],
    [3, 14],
    [0, 22],
    [-60, 92],
    [-80, 92],
    [-15, 22 + 0.25 ** 0.55 * 70],
  ])("%f dB puts the cap at %f %% from the top", (db, percent) => {
    expect(faderCapPercent(db)).toBeCloseTo(percent, 6);
  });

  it.each([
    // above the unity mark: linear, +6 dB at 6 %
    [6, 6],
    [0, 6], // clamped to 6 %
    [14, 3],
    [22, 0],
    // within ±0.35 dB of unity: snaps to 0
    [21.1, 0],
    [22.6, 0],
    [20.9, 0.4125],
    // below: the inverse curve, -60 dB in the last 2 % of it
    [22 + 0.25 ** 0.55 * 70, -15],
    [90.61, -60],
    [90.5, -(((90.5 - 22) / 70) ** (1 / 0.55)) * 60],
    [92, -60],
    [100, -60],
  ])("a cap dragged to %f %% gives %f dB", (percent, db) => {
    expect(faderDbFromPercent(percent)).toBeCloseTo(db, 6);
  });

  it("converts back and forth down to the last 2 % of the curve", () => {
    // From about -57.8 dB the cap lies in the last 2 % and reads -60 dB.
    expect(faderDbFromPercent(faderCapPercent(-58))).toBe(-60);
    for (let db = -57.5; db <= 6; db += 0.5) {
      if (Math.abs(db) <= 0.35) continue;
      expect(faderDbFromPercent(faderCapPercent(db))).toBeCloseTo(db, 6);
    }
  });
});

describe("trim", () => {
  it.each([
    [0.2, 0],
    [0.3, 0.5],
    [-2.74, -2.5],
    [7, 6],
    [-9, -6],
    [Number.NaN, 0],
  ])("%f dB is kept as %f dB", (input, trim) => {
    expect(clampTrimDb(input)).toBe(trim);
  });
});

describe("meter segments", () => {
  it.each([
    [0, 36],
    [100, 36],
    [220, 40],
    [396, 72],
    [1000, 72],
  ])("a meter %f px tall has %f segments", (height, count) => {
    expect(segmentCount(height)).toBe(count);
  });

  it("colours segments by where their top lies", () => {
    const count = 51;
    const colours = Array.from({ length: count }, (_, index) => segmentColor(index, count));
    // 0 dB sits at 0.907 of the height, -3.5 dB at 0.799.
    expect(colours.slice(0, 40)).toEqual(Array(40).fill("teal"));
    expect(colours.slice(41, 46)).toEqual(Array(5).fill("amber"));
    expect(colours.slice(46)).toEqual(Array(5).fill("red"));
  });

  it("lights segments up to the peak and brightens them up to the RMS", () => {
    const count = 40;
    const states = Array.from({ length: count }, (_, index) => segmentState(index, count, -6, -18));
    const bright = states.filter((state) => state === 2).length;
    const lit = states.filter((state) => state >= 1).length;
    expect(bright).toBe(Math.ceil(meterPosition(-18) * count));
    expect(lit).toBe(Math.ceil(meterPosition(-6) * count));
    expect(states.slice(0, bright).every((state) => state === 2)).toBe(true);
    expect(Array.from({ length: count }, (_, index) => segmentState(index, count, -60, -60))).toEqual(Array(count).fill(0));
  });

  it.each([
    [-47, null],
    [-46.9, "white"],
    [-3, "white"],
    [-2.9, "amber"],
    [0, "amber"],
    [0.1, "red"],
  ])("a hold at %f dB is marked %s", (db, colour) => {
    expect(holdMarkerColor(db)).toBe(colour);
  });

  it.each([
    [-30, 5],
    [-24, 5],
    [-12, 50],
    [0, 100],
    [3, 100],
  ])("the inspector's bar for %f LUFS is %f %% wide", (lufs, percent) => {
    expect(loudnessBarPercent(lufs)).toBeCloseTo(percent, 6);
  });
});

describe("rail breakpoints", () => {
  it.each([
    [960, true, true],
    [1179, true, true],
    [1180, false, true],
    [1279, false, true],
    [1280, false, false],
  ])("at %f px: left collapsed %s, right collapsed %s", (width, left, right) => {
    expect(railLayout(width)).toEqual({ leftCollapsed: left, rightCollapsed: right, phraseAsList: right });
  });
});
