import { describe, expect, it } from "vitest";
import { failuresSubtitle } from "./texts";

describe("failuresSubtitle", () => {
  it.each([
    [0, 0, "0 failed (source untouched)"],
    [2, 0, "2 failed (source untouched)"],
    [0, 1, "1 cancelled, 0 failed (source untouched)"],
    [3, 2, "2 cancelled, 3 failed (source untouched)"],
  ])("%i failed, %i cancelled", (failed, cancelled, expected) => {
    expect(failuresSubtitle({ failed, cancelled })).toBe(expected);
  });
});
