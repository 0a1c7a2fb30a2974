import { describe, expect, it } from "vitest";
import { failuresSubtitle } from "./texts";

describe("failuresSubtitle", () => {
  it.each([
    [0, 0, 0, "0 failed (source untouched)"],
    [2, 0, 0, "2 failed (source untouched)"],
    [0, 1, 0, "1 cancelled, 0 failed (source untouched)"],
    [3, 2, 0, "2 cancelled, 3 failed (source untouched)"],
    [0, 0, 1, "1 failed check, 0 failed (source untouched)"],
    [1, 1, 2, "2 failed checks, 1 cancelled, 1 failed (source untouched)"],
  ])("%i failed, %i cancelled, %i failed checks", (failed, cancelled, checkFailed, expected) => {
    expect(failuresSubtitle({ failed, cancelled, checkFailed })).toBe(expected);
  });
});
