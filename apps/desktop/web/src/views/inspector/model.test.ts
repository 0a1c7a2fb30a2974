import { describe, expect, it } from "vitest";
import type { LibraryTrack } from "../../client/types";
import { libraryTrack } from "../library/testTracks";
import { laneBlock, laneFile, waveformLaneTrack } from "./model";

const output = {
  passId: "job:/m/a.wav",
  path: "/out/a.wav",
  fingerprint: "b".repeat(64),
  sourceFingerprint: "a".repeat(64),
  targetLufs: -12,
  ceilingDbtp: -1,
  mode: "PreserveDynamics" as const,
};

function failedImport(path: string): LibraryTrack {
  const track = libraryTrack(path, "Failed");
  return { ...track, source: { ...track.source, fingerprint: "", channels: 0 } };
}

describe("the lane's track", () => {
  const a = libraryTrack("/m/a.wav", "Ready");
  const b = libraryTrack("/m/b.wav", "Ready");
  const broken = failedImport("/m/broken.wav");
  const mono = { ...a, id: "/m/c.wav", source: { ...a.source, channels: 0 } };

  it.each([
    ["the waveform track", [a, b], "/m/b.wav", "/m/b.wav"],
    ["the first previewable track without a waveform track", [broken, a, b], null, "/m/a.wav"],
    ["the first previewable track when the waveform track has no fingerprint", [a, broken], "/m/broken.wav", "/m/a.wav"],
    ["the first previewable track when the waveform track has no channels", [mono, b], "/m/c.wav", "/m/b.wav"],
    ["the first previewable track when the waveform track is gone", [a, b], "/m/gone.wav", "/m/a.wav"],
    ["none when nothing can be previewed", [broken], null, undefined],
  ])("%s", (_name, tracks, waveformTrackId, expected) => {
    expect(waveformLaneTrack({ tracks, waveformTrackId })?.id).toBe(expected);
  });
});

describe("when the lane asks", () => {
  const ready = libraryTrack("/m/a.wav", "Ready");
  const done = libraryTrack("/m/a.wav", "Completed", { completedOutput: output });
  const otherSource = libraryTrack("/m/a.wav", "Completed", {
    completedOutput: { ...output, sourceFingerprint: "e".repeat(64) },
  });
  const idle = { processing: false, comparing: false };

  it.each([
    ["a ready source", ready, "before", idle, null],
    ["a queued source", libraryTrack("/m/a.wav", "Queued"), "before", idle, "afterAnalysis"],
    ["an analysing source", libraryTrack("/m/a.wav", "Analyzing"), "before", idle, "afterAnalysis"],
    ["an analysing track's output", { ...done, stage: "Analyzing" }, "after", idle, null],
    ["while processing", done, "before", { processing: true, comparing: false }, "paused"],
    ["while comparing", done, "after", { processing: false, comparing: true }, "paused"],
    ["an output of another source", otherSource, "after", { processing: true, comparing: false }, "otherSource"],
    ["the source of a track whose output has another source", otherSource, "before", idle, null],
    ["an output without a fingerprint", { ...done, completedOutput: { ...output, fingerprint: "" } }, "after", idle, "noFile"],
  ] as const)("%s", (_name, track, mode, conditions, expected) => {
    expect(laneBlock(track as LibraryTrack, mode, conditions)).toBe(expected);
  });

  it("previews the source before and the output after", () => {
    expect(laneFile(done, "before")).toEqual({ path: "/m/a.wav", fingerprint: "a".repeat(64) });
    expect(laneFile(done, "after")).toEqual({ path: "/out/a.wav", fingerprint: "b".repeat(64) });
    expect(laneFile(ready, "after")).toBeNull();
  });
});
