import { describe, expect, it } from "vitest";
import { plan, verification } from "../audit/testRecords";
import type { LibraryTrack } from "../client/types";
import { finding } from "./findings";
import { plannedShortfallDb, trackVerdict, type VerdictKind, type VerdictTone } from "./verdict";

type Input = Pick<LibraryTrack, "stage" | "plan" | "analysis" | "verification" | "completedOutput">;

const DEVIATION_424 = "Output loudness deviation of -4.24 dB from target -12.0 LUFS";
const FRAME_GAIN_NOTE = "Lossless bitstream frame gain applied without re-encoding.";

// The MP3 of the report: Preserve Dynamics, planned 4.2 dB shortfall, landed 4.24 LU below.
const mp3Shortfall: Input = {
  stage: "CompletedWithWarnings",
  plan: plan({ selectedPath: "LossyFrameGain", shortfallDb: 4.2, appliedGainDb: 1.5 }),
  verification: verification({
    actualProcessingMethod: "LosslessMp3FrameGain",
    targetDifferenceDb: -4.24,
    targetDeviationCompliant: "Failed",
    verificationStatus: "PassedWithWarnings",
    warnings: [FRAME_GAIN_NOTE, DEVIATION_424],
  }),
};

describe("trackVerdict", () => {
  const cases: {
    name: string;
    track: Input;
    kind: VerdictKind;
    tone: VerdictTone;
    warnings: number;
    notes: number;
  }[] = [
    { name: "never processed", track: { stage: "Ready", plan: plan() }, kind: "Pending", tone: "muted", warnings: 0, notes: 0 },
    { name: "failed", track: { stage: "Failed" }, kind: "Failed", tone: "bad", warnings: 0, notes: 0 },
    {
      name: "failed retry keeps an old verification out of the verdict",
      track: { stage: "Failed", verification: verification() },
      kind: "Failed",
      tone: "bad",
      warnings: 0,
      notes: 0,
    },
    { name: "cancelled", track: { stage: "Cancelled" }, kind: "Cancelled", tone: "muted", warnings: 0, notes: 0 },
    {
      name: "an output kept from an earlier run is verified, whatever its remembered record says",
      track: { stage: "UpToDate", plan: plan(), verification: verification({ outputDecodable: "NotChecked" }) },
      kind: "UpToDate",
      tone: "good",
      warnings: 0,
      notes: 0,
    },
    {
      name: "every check passed",
      track: { stage: "Completed", plan: plan({ shortfallDb: 0 }), verification: verification() },
      kind: "Verified",
      tone: "good",
      warnings: 0,
      notes: 0,
    },
    {
      name: "deviation equal to the planned shortfall is the amber shortfall, its line a note",
      track: mp3Shortfall,
      kind: "HeadroomShortfall",
      tone: "warn",
      warnings: 0,
      notes: 2,
    },
    {
      name: "deviation far beyond the planned shortfall is a failed check",
      track: {
        ...mp3Shortfall,
        verification: { ...mp3Shortfall.verification!, targetDifferenceDb: -6.1 },
      },
      kind: "CheckFailed",
      tone: "bad",
      warnings: 1,
      notes: 1,
    },
    {
      name: "deviation without a shortfall is red when the back end failed it",
      track: {
        stage: "CompletedWithWarnings",
        plan: plan({ shortfallDb: 0 }),
        verification: verification({
          targetDifferenceDb: -1.4,
          targetDeviationCompliant: "Failed",
          warnings: ["Output loudness deviation of -1.40 dB from target -12.0 LUFS"],
        }),
      },
      kind: "CheckFailed",
      tone: "bad",
      warnings: 1,
      notes: 0,
    },
    {
      name: "small deviation the back end passed with warnings is amber",
      track: {
        stage: "CompletedWithWarnings",
        plan: plan({ shortfallDb: 0 }),
        verification: verification({
          targetDifferenceDb: -0.6,
          targetDeviationCompliant: "PassedWithWarnings",
          warnings: ["Output loudness deviation of -0.60 dB from target -12.0 LUFS"],
        }),
      },
      kind: "Warnings",
      tone: "warn",
      warnings: 1,
      notes: 0,
    },
    {
      name: "notes alone leave the track green",
      track: {
        stage: "CompletedWithWarnings",
        plan: plan({ shortfallDb: 0, mode: "MatchTarget" }),
        verification: verification({
          warnings: [
            "INTER_SAMPLE_PEAKS_DETECTED",
            "True-peak lookahead limiter applied with max gain reduction of 3.1 dB",
            "CODEC_OVERSHOOT_COMPENSATED:0.45dB",
          ],
        }),
      },
      kind: "Verified",
      tone: "good",
      warnings: 0,
      notes: 3,
    },
    {
      name: "shortfall plus dropped tags is a warning, not just the shortfall",
      track: {
        ...mp3Shortfall,
        verification: {
          ...mp3Shortfall.verification!,
          metadataPreservation: "PassedWithWarnings",
          warnings: [DEVIATION_424, "Some non-critical source metadata tags were omitted in the output file"],
        },
      },
      kind: "Warnings",
      tone: "warn",
      warnings: 1,
      notes: 1,
    },
    {
      name: "damaged source audio is a warning",
      track: {
        stage: "CompletedWithWarnings",
        plan: plan({ shortfallDb: 0 }),
        verification: verification({
          frameCountMatch: "PassedWithWarnings",
          warnings: ["Source audio damaged: 52 ms skipped in 2 packets"],
        }),
      },
      kind: "Warnings",
      tone: "warn",
      warnings: 1,
      notes: 0,
    },
    {
      name: "failed metadata check is red",
      track: {
        stage: "CompletedWithWarnings",
        plan: plan({ shortfallDb: 0 }),
        verification: verification({
          metadataPreservation: "Failed",
          warnings: ["Source metadata tags were not preserved in the output file"],
        }),
      },
      kind: "CheckFailed",
      tone: "bad",
      warnings: 1,
      notes: 0,
    },
  ];

  it.each(cases)("$name", ({ track, kind, tone, warnings, notes }) => {
    const verdict = trackVerdict(track);
    expect(verdict.kind).toBe(kind);
    expect(verdict.tone).toBe(tone);
    expect(verdict.warnings).toHaveLength(warnings);
    expect(verdict.notes).toHaveLength(notes);
  });

  it("labels the planned shortfall and keeps the loudness difference", () => {
    const verdict = trackVerdict(mp3Shortfall);
    expect(verdict.label).toBe("Headroom Shortfall");
    expect(verdict.loudness).toEqual({ outcome: "shortfall", tone: "warn", differenceDb: -4.24 });
    expect(verdict.ceilingTone).toBe("good");
  });
});

describe("plannedShortfallDb", () => {
  const output = {
    passId: "p",
    path: "/out/a.mp3",
    fingerprint: "f",
    sourceFingerprint: "s",
    targetLufs: -12,
    ceilingDbtp: -1,
    mode: "PreserveDynamics" as const,
  };
  const analysis = {
    schemaVersion: "1.0.0",
    algorithmId: "itu-r-bs1770-4-dj-v1",
    sourceFingerprint: "s",
    analyzedTimestampUtc: 0,
    integratedLufs: -10,
    representativeDjLufs: -10,
    shortTermMaxLufs: null,
    shortTermPercentileLufs: null,
    samplePeakDbfs: 0.5,
    truePeakDbtp: 1,
    isSilentOrInsufficient: false,
    warnings: [],
    analyzerVersion: "1.4.1",
  };

  it("takes the plan made for the output's settings", () => {
    expect(plannedShortfallDb({ plan: plan({ shortfallDb: 4.2 }), completedOutput: output })).toBe(4.2);
  });

  it("works the shortfall out again after a re-plan for another target", () => {
    // -12 target, -10 source: requested -2; headroom -1 - 1 = -2: no shortfall at -12 …
    // … but the output was made at -6: requested +4, headroom -2, shortfall 6.
    const shortfall = plannedShortfallDb({
      plan: plan({ targetLufs: -12, shortfallDb: 0 }),
      analysis,
      completedOutput: { ...output, targetLufs: -6 },
    });
    expect(shortfall).toBeCloseTo(6, 9);
  });

  it("counts whole frame-gain steps after a re-plan", () => {
    // requested +4, headroom +2 → applied floor(2 / 1.505) steps = 1.505, shortfall 2.495.
    const shortfall = plannedShortfallDb({
      plan: plan({ targetLufs: -12, selectedPath: "LossyFrameGain" }),
      analysis: { ...analysis, truePeakDbtp: -3 },
      completedOutput: { ...output, targetLufs: -6 },
    });
    expect(shortfall).toBeCloseTo(4 - 1.5051499783, 6);
  });
});

describe("finding", () => {
  it.each([
    ["INTER_SAMPLE_PEAKS_DETECTED", "note", /^Inter-sample peaks/],
    ["INSUFFICIENT_AUDIO_DATA", "warning", /^Too little audio/],
    ["ALL_BLOCKS_BELOW_ABSOLUTE_GATE", "warning", /^Silent/],
    ["CODEC_OVERSHOOT_COMPENSATED:0.45dB", "note", /^Encoder overshoot compensated by 0\.45 dB$/],
    [FRAME_GAIN_NOTE, "note", /^Lossless bitstream/],
    ["Sample duration discrepancy: source 10 frames, output 12 frames", "warning", /^Sample duration/],
    ["SOME_FUTURE_CODE", "warning", /^Some future code$/],
    ["Something new from the back end", "warning", /^Something new from the back end$/],
  ] as const)("%s is a %s", (raw, kind, text) => {
    const result = finding(raw);
    expect(result.kind).toBe(kind);
    expect(result.text).toMatch(text);
    expect(result.raw).toBe(raw);
  });
});
