import { describe, expect, it } from "vitest";
import type { EncoderAvailability, ProcessingMode } from "../client/types";
import { track } from "../testing/records";
import { needsFfmpegBanner, shutdownBannerText } from "./banners";
import { simpleModeLine } from "./texts";

const missing: EncoderAvailability = {
  ffmpegAvailable: false,
  ffmpegPath: null,
  nativeFormats: [],
  ffmpegFormats: [],
};
const present: EncoderAvailability = { ...missing, ffmpegAvailable: true, ffmpegPath: "/usr/bin/ffmpeg" };

const withContainer = (container: string) => {
  const t = track(`/m/x.${container}`);
  return { ...t, source: { ...t.source, container } };
};

describe("FFmpeg banner", () => {
  const cases: [string, EncoderAvailability | null, string[], ProcessingMode, boolean, boolean][] = [
    ["not yet checked", null, ["flac"], "PreserveDynamics", true, false],
    ["FFmpeg present", present, ["flac", "m4a"], "MatchTarget", false, false],
    ["empty library", missing, [], "MatchTarget", false, false],
    ["only WAV", missing, ["wav", "wav"], "MatchTarget", false, false],
    ["FLAC", missing, ["wav", "flac"], "PreserveDynamics", true, true],
    ["AIFF", missing, ["aiff"], "PreserveDynamics", true, true],
    ["AIF", missing, ["aif"], "PreserveDynamics", true, true],
    ["M4A", missing, ["m4a"], "PreserveDynamics", true, true],
    ["AAC", missing, ["aac"], "PreserveDynamics", true, true],
    ["upper-case placeholder container", missing, ["FLAC"], "PreserveDynamics", true, true],
    ["MP3, frame gain, Preserve Dynamics", missing, ["mp3"], "PreserveDynamics", true, false],
    ["MP3 in Match Target", missing, ["mp3"], "MatchTarget", true, true],
    ["MP3 with frame gain off", missing, ["mp3"], "PreserveDynamics", false, true],
    ["unknown container", missing, ["unknown"], "MatchTarget", false, false],
  ];

  it.each(cases)("%s", (_name, encoderAvailability, containers, mode, allowFrameGain, shown) => {
    const tracks = containers.map(withContainer);
    expect(needsFfmpegBanner({ encoderAvailability, tracks, mode, allowFrameGain })).toBe(shown);
  });
});

describe("shutdown banner", () => {
  it.each([
    [1, "Closing delayed: safely waiting for 1 active audio processing worker to complete cleanup..."],
    [2, "Closing delayed: safely waiting for 2 active audio processing workers to complete cleanup..."],
    [0, "Closing delayed: safely waiting for 0 active audio processing workers to complete cleanup..."],
  ])("%i worker(s)", (count, text) => {
    expect(shutdownBannerText(count)).toBe(text);
  });
});

describe("Simple-mode line", () => {
  it.each([
    ["PreserveDynamics", -1, "Simple mode · Preserve Dynamics · Peak ceiling -1.0 dBTP. Advanced shows all controls; switching views keeps your settings."],
    ["MatchTarget", -0.5, "Simple mode · Match Target · Peak ceiling -0.5 dBTP. Advanced shows all controls; switching views keeps your settings."],
  ] as const)("%s at %d dBTP", (mode, ceiling, text) => {
    expect(simpleModeLine(mode, ceiling)).toBe(text);
  });
});
