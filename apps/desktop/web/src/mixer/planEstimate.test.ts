import { describe, expect, it } from "vitest";
import { estimatePlan } from "./planEstimate";
import { phraseJumpTarget, phrasePoint } from "./phrase";

describe("local plan estimate", () => {
  it.each([
    {
      name: "hot track, PreserveDynamics: the desired cut is below the headroom",
      source: [-5.43, 0.78],
      settings: { targetLufs: -12, ceilingDbtp: -1, mode: "PreserveDynamics" as const },
      expected: { desired: -6.57, headroom: -1.78, applied: -6.57, limited: false, lufs: -12, tp: -5.79 },
    },
    {
      name: "quiet dynamic track, PreserveDynamics: limited by the headroom",
      source: [-18.2, -4.5],
      settings: { targetLufs: -12, ceilingDbtp: -1, mode: "PreserveDynamics" as const },
      expected: { desired: 6.2, headroom: 3.5, applied: 3.5, limited: true, lufs: -14.7, tp: -1 },
    },
    {
      name: "same track, MatchTarget: full gain, true peak held at the ceiling",
      source: [-18.2, -4.5],
      settings: { targetLufs: -12, ceilingDbtp: -1, mode: "MatchTarget" as const },
      expected: { desired: 6.2, headroom: 3.5, applied: 6.2, limited: false, lufs: -12, tp: -1 },
    },
    {
      name: "MatchTarget below the ceiling keeps the computed true peak",
      source: [-9, -6],
      settings: { targetLufs: -12, ceilingDbtp: -1, mode: "MatchTarget" as const },
      expected: { desired: -3, headroom: 5, applied: -3, limited: false, lufs: -12, tp: -9 },
    },
    {
      name: "the defaults of a track without measurement",
      source: [-14, 0],
      settings: { targetLufs: -8, ceilingDbtp: -0.5, mode: "PreserveDynamics" as const },
      expected: { desired: 6, headroom: -0.5, applied: -0.5, limited: true, lufs: -14.5, tp: -0.5 },
    },
  ])("$name", ({ source, settings, expected }) => {
    const plan = estimatePlan(source[0]!, source[1]!, settings);
    expect(plan.desiredGainDb).toBeCloseTo(expected.desired, 10);
    expect(plan.headroomDb).toBeCloseTo(expected.headroom, 10);
    expect(plan.appliedGainDb).toBeCloseTo(expected.applied, 10);
    expect(plan.limited).toBe(expected.limited);
    expect(plan.resultingLufs).toBeCloseTo(expected.lufs, 10);
    expect(plan.resultingTruePeakDbtp).toBeCloseTo(expected.tp, 10);
    // Every figure is rounded to two decimals.
    for (const value of [plan.desiredGainDb, plan.headroomDb, plan.resultingLufs, plan.resultingTruePeakDbtp]) {
      expect(Math.abs(value * 100 - Math.round(value * 100))).toBeLessThan(1e-6);
    }
  });
});

describe("phrase points", () => {
  it.each([
    ["auto", 200, null],
    ["intro", 200, 0.05],
    ["break", 200, 70],
    ["drop", 200, 120],
    ["drop", 0, null],
    ["break", Number.NaN, null],
    ["intro", Number.POSITIVE_INFINITY, null],
  ] as const)("%s of a %f s file is at %s", (mode, duration, point) => {
    const found = phrasePoint(mode, duration);
    if (point === null) expect(found).toBeNull();
    else expect(found).toBeCloseTo(point, 10);
  });

  it.each([
    // a "drop" deck on a 200 s file keeps returning to 120 s
    ["drop", 0, 120],
    ["drop", 115.9, 120],
    ["drop", 116, null],
    ["drop", 123.9, null],
    ["drop", 124, null],
    ["drop", 124.01, 120],
    ["intro", 4.06, 0.05],
    ["intro", 2, null],
    ["auto", 150, null],
  ] as const)("%s at %f s moves to %s", (mode, position, target) => {
    expect(phraseJumpTarget(mode, 200, position)).toBe(target);
  });
});
