import { describe, expect, it } from "vitest";
import { niceStep, tickIntervals, tickStep, tickTimes, timeLabel, windowLabel } from "./time";

describe("timeLabel", () => {
  it.each([
    [0, "00:00.000"],
    [1.5, "00:01.500"],
    [59.9996, "01:00.000"],
    [61.0424, "01:01.042"],
    [0.0005, "00:00.001"],
    [3599.999, "59:59.999"],
    [6000, "100:00.000"],
    [-0.001, "00:00.000"],
    [Number.NaN, "00:00.000"],
    [undefined, "00:00.000"],
    [null, "00:00.000"],
  ])("%s s → %s", (seconds, expected) => {
    expect(timeLabel(seconds)).toBe(expected);
  });

  it("joins a window with an en dash", () => {
    expect(windowLabel(0, 12.5)).toBe("00:00.000 – 00:12.500");
  });
});

describe("tick steps", () => {
  it.each([
    [0.0007, 0.001],
    [0.02, 0.02],
    [0.13, 0.2],
    [0.2, 0.2],
    [0.21, 0.5],
    [0.6, 1],
    [1, 1],
    [3, 5],
    [7, 10],
    [12, 20],
    [49, 50],
    [51, 100],
  ])("raw step %d rounds up to %d", (raw, expected) => {
    expect(niceStep(raw)).toBe(expected);
  });

  it.each([
    [0, 2],
    [219, 2],
    [330, 3],
    [1100, 10],
  ])("a plot %d px wide aims at %d intervals", (width, expected) => {
    expect(tickIntervals(width)).toBe(expected);
  });

  it.each([
    // 180 s over 1000 px: 9 intervals → raw 20 s → 20 s.
    [180, 1000, 20],
    // 12 s over 330 px: 3 intervals → raw 4 → 5.
    [12, 330, 5],
    // 1.5 s (zoom 8 of 12 s) over 900 px: 8 intervals → raw 0.1875 → 0.2.
    [1.5, 900, 0.2],
    // A narrow plot still gets 2 intervals: 10 s → 5 s.
    [10, 50, 5],
  ])("a %d s window over %d px ticks every %d s", (span, width, expected) => {
    expect(tickStep(span, width)).toBe(expected);
  });

  it("ticks at every multiple of the step inside the window", () => {
    expect(tickTimes(0, 12, 5)).toEqual([0, 5, 10]);
    expect(tickTimes(3.1, 4.05, 0.2).map((t) => t.toFixed(1))).toEqual(["3.2", "3.4", "3.6", "3.8", "4.0"]);
    // A window ending exactly on a multiple includes it despite rounding.
    expect(tickTimes(0, 0.6000000000000001, 0.2)).toHaveLength(4);
    expect(tickTimes(1, 0.5, 0.2)).toEqual([]);
    expect(tickTimes(0, 1, 0)).toEqual([]);
  });
});
