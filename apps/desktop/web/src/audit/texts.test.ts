import { describe, expect, it } from "vitest";
import { displayPath, failuresSubtitle } from "./texts";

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

describe("displayPath", () => {
  it.each([
    ["\\\\?\\UNC\\nas\\music\\out", "\\\\nas\\music\\out"],
    ["\\\\?\\C:\\Users\\dj\\Lumetra", "C:\\Users\\dj\\Lumetra"],
    ["\\\\nas\\music", "\\\\nas\\music"],
    ["/home/dj/Music/Lumetra_Normalized", "/home/dj/Music/Lumetra_Normalized"],
    // Only a leading prefix is removed.
    ["D:\\x\\\\?\\y", "D:\\x\\\\?\\y"],
  ])("%s", (path, expected) => {
    expect(displayPath(path)).toBe(expected);
  });
});
