import { describe, expect, it } from "vitest";
import { displayPath } from "./paths";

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
