import { describe, expect, it } from "vitest";
import type { LibraryTrack } from "../client/types";
import { libraryTrack } from "../views/library/testTracks";
import {
  batchAnnouncement,
  batchFigures,
  batchLine,
  processingLabel,
  remainingSeconds,
  remainingText,
  weightedFraction,
} from "./batchProgress";

function lasting(track: LibraryTrack, durationSeconds: number): LibraryTrack {
  return { ...track, source: { ...track.source, durationSeconds } };
}

describe("batch progress arithmetic", () => {
  it.each([
    { name: "weights by duration", shares: [[60, 1], [180, 0], [60, 0]], expected: 0.2 },
    { name: "a long track half done outweighs a short one done", shares: [[60, 1], [240, 0.5]], expected: 0.6 },
    { name: "unknown durations weigh the average known one", shares: [[100, 1], [0, 0], [300, 0]], expected: 1 / 6 },
    { name: "all unknown: equal weights", shares: [[0, 1], [Number.NaN, 0]], expected: 0.5 },
    { name: "fractions are clamped", shares: [[10, 2], [10, -1]], expected: 0.5 },
    { name: "nothing in the batch", shares: [], expected: 0 },
  ])("$name", ({ shares, expected }) => {
    const fraction = weightedFraction(
      shares.map(([durationSeconds, fraction]) => ({ durationSeconds: durationSeconds!, fraction: fraction! })),
    );
    expect(fraction).toBeCloseTo(expected, 10);
  });

  it.each([
    { fraction: 0.25, elapsedMs: 30_000, expected: 90 },
    { fraction: 0.5, elapsedMs: 10_000, expected: 10 },
    { fraction: 1, elapsedMs: 500, expected: 0 },
    { fraction: 0.01, elapsedMs: 30_000, expected: null },
    { fraction: 0.5, elapsedMs: 1_000, expected: null },
  ])("estimates $expected s left after $fraction in $elapsedMs ms", ({ fraction, elapsedMs, expected }) => {
    expect(remainingSeconds(fraction, elapsedMs)).toBe(expected);
  });

  it("reads the batch from the track list: done, duration-weighted percent and time left", () => {
    const tracks = [
      lasting(libraryTrack("/m/intro.wav", "Completed"), 60),
      lasting(libraryTrack("/m/mix.wav", "Processing", { progress: { stage: "verifying", percent: 50 } }), 180),
      lasting(libraryTrack("/m/next.wav", "Ready"), 60),
      lasting(libraryTrack("/m/other.wav", "Ready"), 600), // not in the batch
    ];
    const run = { trackIds: ["/m/intro.wav", "/m/mix.wav", "/m/next.wav"], startedAt: 1_000_000 };
    // (60 × 1 + 180 × 0.5 + 60 × 0) / 300 = 50 % in 20 s: 20 s left.
    const figures = batchFigures(tracks, run, 1_020_000);
    expect(figures).toEqual({ done: 1, total: 3, percent: 50, remainingSeconds: 20 });
    expect(batchLine(figures)).toBe("1 / 3 tracks · 0:20 left");
    expect(batchAnnouncement(figures, false)).toBe("Processing batch · 1 / 3 tracks · 50%");

    // Failed and cancelled tracks are done too; 100 % only when every track is.
    const almost = batchFigures(
      [tracks[0]!, { ...tracks[1]!, stage: "Failed" }, { ...tracks[2]!, stage: "Processing", progress: { stage: "verifying", percent: 99.9 } }],
      run,
      1_020_000,
    );
    expect(almost).toMatchObject({ done: 2, percent: 99 });
    const ended = batchFigures(
      [tracks[0]!, { ...tracks[1]!, stage: "Failed" }, { ...tracks[2]!, stage: "Cancelled" }],
      run,
      1_020_000,
    );
    expect(ended).toEqual({ done: 3, total: 3, percent: 100, remainingSeconds: 0 });
  });

  it("has no estimate at the start and a row label before the first message", () => {
    const run = { trackIds: ["/m/a.wav"], startedAt: 5_000 };
    const figures = batchFigures([libraryTrack("/m/a.wav", "Processing")], run, 5_100);
    expect(figures).toEqual({ done: 0, total: 1, percent: 0, remainingSeconds: null });
    expect(batchLine(figures)).toBe("0 / 1 track · Estimating time left");
    expect(remainingText(75)).toBe("1:15 left");
    expect(processingLabel(undefined)).toBe("Staging");
    expect(processingLabel({ stage: "writing", percent: 12 })).toBe("Writing 12%");
    expect(processingLabel({ stage: "decoding", percent: 30 })).toBe("Decoding 30%");
    expect(processingLabel({ stage: "verifying", percent: 87 })).toBe("Verifying 87%");
  });
});
