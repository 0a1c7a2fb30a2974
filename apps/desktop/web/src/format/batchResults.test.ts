import { describe, expect, it } from "vitest";
import type { LibraryTrack } from "../client/types";
import { analysis, libraryTrack, plan, verification } from "../views/library/testTracks";
import {
  batchResults,
  loudnessPairs,
  loudnessTexts,
  NO_OUTPUT_LOUDNESS,
  resultCounts,
  stripAxis,
  stripMarks,
  type BatchResults,
  type LoudnessPair,
} from "./batchResults";

/** A processed track: source at `before`, output re-measured at `after` (DJ loudness). */
function processed(
  path: string,
  before: number,
  after: number,
  extra: Partial<LibraryTrack> = {},
  checks: Parameters<typeof verification>[0] = {},
): LibraryTrack {
  return libraryTrack(path, "Completed", {
    analysis: analysis({ representativeDjLufs: before }),
    plan: plan({ targetLufs: -9 }),
    verification: verification({ outputRepresentativeDjLufs: after, targetDifferenceDb: after + 9, ...checks }),
    ...extra,
  });
}

describe("the results of a batch", () => {
  // One track of every outcome; each row: the track, the count it falls in, the loudness pair it gives.
  const table: [LibraryTrack, string | null, [number, number] | null][] = [
    [processed("/m/verified.wav", -14.24, -9.04), "verified", [-14.24, -9.04]],
    [processed("/m/kept.wav", -11, -9, { stage: "UpToDate" }), "verified", [-11, -9]],
    [
      processed("/m/amber-check.flac", -6.8, -8.96, { stage: "CompletedWithWarnings" }, { truePeakCompliant: "PassedWithWarnings" }),
      "withNotes",
      [-6.8, -8.96],
    ],
    [
      // Planned 3 dB short of the target (the true peak left no more headroom) and landed there.
      processed(
        "/m/short.wav",
        -16,
        -12,
        { stage: "CompletedWithWarnings", plan: plan({ targetLufs: -9, shortfallDb: 3 }) },
        { targetDeviationCompliant: "PassedWithWarnings", verificationStatus: "PassedWithWarnings" },
      ),
      "withNotes",
      [-16, -12],
    ],
    [
      // No shortfall planned, landed 2.4 dB under the target: the output is there, but missed.
      processed(
        "/m/missed.wav",
        -16,
        -11.4,
        { stage: "CompletedWithWarnings" },
        { targetDeviationCompliant: "Failed", verificationStatus: "PassedWithWarnings" },
      ),
      "missedTarget",
      [-16, -11.4],
    ],
    // An output whose check failed is no output of the batch: its loudness is left out.
    [processed("/m/bad-peak.wav", -20, -8, {}, { truePeakCompliant: "Failed", verificationStatus: "Failed" }), "failed", null],
    [libraryTrack("/m/failed.wav", "Failed", { analysis: analysis({ representativeDjLufs: -30 }), error: "x" }), "failed", null],
    [libraryTrack("/m/cancelled.wav", "Cancelled", { analysis: analysis() }), "cancelled", null],
    // Not ended by the batch (it is not counted).
    [libraryTrack("/m/pending.wav", "Ready", { analysis: analysis() }), null, null],
  ];
  const tracks = table.map(([track]) => track);
  const results = batchResults(tracks, [...tracks.map((t) => t.id), "/m/removed.wav"], -9);

  it("puts each track in the count of its verdict and counts every outcome", () => {
    expect(results.tracks.map((t) => [t.id, t.category])).toEqual(table.map(([track, category]) => [track.id, category]));
    expect(resultCounts(results)).toEqual({ verified: 2, withNotes: 2, missedTarget: 1, failed: 2, cancelled: 1 });
  });

  it("compares before and after over the tracks with a verified output only", () => {
    const pairs = loudnessPairs(results).map((pair) => [pair.beforeLufs, pair.afterLufs]);
    expect(pairs).toEqual(table.flatMap(([, , pair]) => (pair === null ? [] : [pair])));
  });

  it("keeps the batch order and leaves out tracks no longer in the library", () => {
    const reordered = batchResults(tracks, ["/m/short.wav", "/m/gone.wav", "/m/verified.wav"], -9);
    expect(reordered.tracks.map((t) => t.id)).toEqual(["/m/short.wav", "/m/verified.wav"]);
  });

  it("falls back to the integrated loudness where a record has no DJ loudness", () => {
    const old = processed("/m/old.wav", -13, -9, {
      analysis: analysis({ representativeDjLufs: null as unknown as number, integratedLufs: -15.5 }),
    });
    expect(batchResults([old], [old.id], -9).tracks[0]).toMatchObject({ beforeLufs: -15.5, afterLufs: -9 });
  });
});

const pairs = (values: [number, number][]): LoudnessPair[] =>
  values.map(([beforeLufs, afterLufs], i) => ({ id: `t${i}`, title: `Track ${i}`, beforeLufs, afterLufs }));

describe("the loudness texts", () => {
  it.each([
    {
      name: "a batch whose spread closes",
      values: [[-14.24, -9.14], [-6.8, -8.9], [-10, -9]] as [number, number][],
      before: "Before: -14.2 to -6.8 LUFS (spread 7.4 LU)",
      after: "After: -9.1 to -8.9 LUFS (spread 0.2 LU)",
    },
    {
      name: "one track",
      values: [[-14.2, -9]] as [number, number][],
      before: "Before: -14.2 LUFS",
      after: "After: -9.0 LUFS",
    },
    {
      name: "outputs that round to one level",
      values: [[-12, -9.02], [-10, -8.98]] as [number, number][],
      before: "Before: -12.0 to -10.0 LUFS (spread 2.0 LU)",
      after: "After: -9.0 LUFS (spread 0.0 LU)",
    },
    {
      // The spread is that of the ends as shown: 7.46 between -14.24 and -6.78 reads 7.4 from -14.2 to -6.8.
      name: "ends that round apart",
      values: [[-14.24, -9], [-6.78, -9]] as [number, number][],
      before: "Before: -14.2 to -6.8 LUFS (spread 7.4 LU)",
      after: "After: -9.0 LUFS (spread 0.0 LU)",
    },
  ])("$name", ({ values, before, after }) => {
    const texts = loudnessTexts(pairs(values));
    expect([texts.before, texts.after]).toEqual([before, after]);
    expect(texts.summary).toBe(`${before} · ${after}`);
  });

  it("says so when no output was written", () => {
    const cancelled: BatchResults = {
      targetLufs: -9,
      tracks: [{ id: "a", title: "A", category: "cancelled", beforeLufs: -12, afterLufs: null }],
    };
    expect(loudnessTexts(loudnessPairs(cancelled))).toEqual({ before: null, after: null, summary: NO_OUTPUT_LOUDNESS });
  });
});

describe("the strip", () => {
  const geometry = { left: 10, width: 270 };

  it.each([
    {
      name: "a wide batch: whole LU half an LU clear of the ends, labels every 2 LU",
      values: [[-14.2, -9.1], [-6.8, -8.9]] as [number, number][],
      target: -9,
      axis: { lowLufs: -15, highLufs: -6, ticks: [-14, -12, -10, -8, -6] },
    },
    {
      name: "a batch already close together: at least 6 LU wide, labels every LU",
      values: [[-9.2, -9], [-8.9, -9]] as [number, number][],
      target: -9,
      axis: { lowLufs: -12, highLufs: -6, ticks: [-12, -11, -10, -9, -8, -7, -6] },
    },
    {
      name: "a target beyond every track is inside the axis",
      values: [[-20, -16], [-18, -16]] as [number, number][],
      target: -6,
      axis: { lowLufs: -21, highLufs: -5, ticks: [-21, -18, -15, -12, -9, -6] },
    },
  ])("$name", ({ values, target, axis }) => {
    expect(stripAxis(pairs(values), target)).toEqual(axis);
  });

  it("places each track before and after on the one axis", () => {
    const batch = pairs([[-14.2, -9.1], [-6.8, -8.9], [-15, -6]]);
    const axis = stripAxis(batch, -9);
    expect(axis).toMatchObject({ lowLufs: -16, highLufs: -5 });
    // 270 px for 11 LU: 24.5 px per LU from x = 10 at -16 LUFS.
    const marks = stripMarks(batch, axis, geometry).map((m) => [m.beforeX, m.afterX]);
    const x = (lufs: number) => 10 + ((lufs + 16) / 11) * 270;
    expect(marks.map(([b, a]) => [b!.toFixed(2), a!.toFixed(2)])).toEqual(
      [[-14.2, -9.1], [-6.8, -8.9], [-15, -6]].map(([b, a]) => [x(b!).toFixed(2), x(a!).toFixed(2)]),
    );
    expect(marks[2]).toEqual([10 + 270 / 11, 10 + (10 / 11) * 270]);
    expect(stripMarks(batch, axis, geometry)[0]!.label).toBe("Track 0: -14.2 → -9.1 LUFS");
  });
});
