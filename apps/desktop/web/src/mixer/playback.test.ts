import { describe, expect, it } from "vitest";
import {
  chooseDeckFile,
  CONTAINER_NOT_SUPPORTED_MESSAGE,
  extensionOf,
  isAutoplayRefusal,
  isPlayablePath,
  LOAD_FAILED_MESSAGE,
  loadErrorMessage,
  pathsFromUriList,
  stemOf,
} from "./playback";

describe("playable extensions", () => {
  it.each([
    ["/m/a.mp3", true],
    ["/m/a.WAV", true],
    ["/m/a.flac", true],
    ["/m/a.m4a", true],
    ["/m/a.aac", true],
    ["/m/a.ogg", true],
    ["/m/a.oga", true],
    ["/m/a.webm", true],
    ["/m/a.aiff", false],
    ["/m/a.aif", false],
    ["/m/a.opus", false],
    ["/m/mp3", false],
    ["/m/.mp3", false],
    ["C:\\Music\\Set.Mix.FLAC", true],
    ["/m/dir.wav/track", false],
  ])("%s playable: %s", (path, playable) => {
    expect(isPlayablePath(path)).toBe(playable);
  });

  it("names files by their stem and extension", () => {
    expect(stemOf("/m/Intro.Mix.wav")).toBe("Intro.Mix");
    expect(stemOf("C:\\x\\Track")).toBe("Track");
    expect(extensionOf("C:\\x\\Track.AIFF")).toBe("aiff");
    expect(extensionOf("/x.y/track")).toBe("");
  });
});

describe("file choice", () => {
  it.each([
    [{ filePath: "/s.wav", outputPath: "/o.wav", normalized: true }, "/o.wav", true],
    [{ filePath: "/s.wav", outputPath: "/o.wav", normalized: false }, "/s.wav", false],
    [{ filePath: "/s.wav", normalized: true }, "/s.wav", false],
    [{ filePath: "/s.wav", outputPath: "", normalized: true }, "/s.wav", false],
  ])("%o plays %s", (deck, path, isOutput) => {
    expect(chooseDeckFile(deck)).toEqual({ path, isOutput });
  });
});

describe("load failures", () => {
  it("tells an unsupported container from other failures", () => {
    expect(loadErrorMessage(4)).toBe(CONTAINER_NOT_SUPPORTED_MESSAGE);
    expect(loadErrorMessage(2)).toBe(LOAD_FAILED_MESSAGE);
    expect(loadErrorMessage(undefined)).toBe(LOAD_FAILED_MESSAGE);
  });

  it("recognises the autoplay policy's refusal only", () => {
    expect(isAutoplayRefusal(new DOMException("no gesture", "NotAllowedError"))).toBe(true);
    expect(isAutoplayRefusal(new DOMException("bad", "NotSupportedError"))).toBe(false);
    expect(isAutoplayRefusal("NotAllowedError")).toBe(false);
  });
});

describe("page-level drops", () => {
  it("takes file paths from a URI list", () => {
    const list = "# comment\r\nfile:///home/dj/My%20Set/a%23b.flac\r\nhttps://example.org/x.mp3\r\nfile:///C:/Music/b.wav\r\n";
    expect(pathsFromUriList(list)).toEqual(["/home/dj/My Set/a#b.flac", "C:/Music/b.wav"]);
    expect(pathsFromUriList("")).toEqual([]);
  });
});
