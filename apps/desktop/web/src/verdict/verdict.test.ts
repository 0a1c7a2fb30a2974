import { describe, expect, it } from "vitest";
import { plan, verification } from "../audit/testRecords";
import type { LibraryTrack, OutputVerification, ProcessingPlan } from "../client/types";
import { finding } from "./findings";
import { plannedShortfallDb, trackVerdict } from "./verdict";
import table from "./verdict-cases.json";

type Input = Pick<LibraryTrack, "stage" | "plan" | "analysis" | "verification" | "completedOutput" | "error">;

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
  // The table lumetra-cli's audit report passes too.
  it.each(table.cases)("$name", (c) => {
    const track: Input = { stage: c.stage as LibraryTrack["stage"] };
    if ("error" in c) track.error = c.error;
    if ("plan" in c) track.plan = { ...table.defaults.plan, ...c.plan } as ProcessingPlan;
    if ("verification" in c) {
      track.verification = { ...table.defaults.verification, ...c.verification } as OutputVerification;
    }
    const verdict = trackVerdict(track);
    expect({
      kind: verdict.kind,
      tone: verdict.tone,
      label: verdict.label,
      reason: verdict.reason?.text ?? null,
      warnings: verdict.warnings.map((line) => line.text),
      notes: verdict.notes.map((line) => line.text),
    }).toEqual(c.expect);
  });

  it("labels the planned shortfall and keeps the loudness difference", () => {
    const verdict = trackVerdict(mp3Shortfall);
    expect(verdict.label).toBe("Verified, with notes");
    expect(verdict.reason).toEqual({
      check: "shortfall",
      text: "Short of the target by 4.2 dB: the true-peak ceiling limits the gain",
    });
    expect(verdict.loudness).toEqual({ outcome: "shortfall", tone: "warn", differenceDb: -4.24 });
    expect(verdict.ceilingTone).toBe("good");
  });
});

describe("the verdict's reason after a re-plan", () => {
  it("names the target and the plan the output was made for, not today's", () => {
    // Made at -9 with a 3.19 dB shortfall, landed 0.8 dB under that plan; now planned for -12.
    const verdict = trackVerdict({
      stage: "CompletedWithWarnings",
      plan: plan({ targetLufs: -12, shortfallDb: 0 }),
      analysis: {
        schemaVersion: "1.0.0",
        algorithmId: "itu-r-bs1770-4-dj-v1",
        sourceFingerprint: "s",
        analyzedTimestampUtc: 0,
        integratedLufs: -14,
        representativeDjLufs: -14,
        shortTermMaxLufs: null,
        shortTermPercentileLufs: null,
        samplePeakDbfs: -2.3,
        truePeakDbtp: -2.81,
        isSilentOrInsufficient: false,
        warnings: [],
        analyzerVersion: "1.4.1",
      },
      completedOutput: {
        passId: "p",
        path: "/out/a.aiff",
        fingerprint: "f",
        sourceFingerprint: "s",
        targetLufs: -9,
        ceilingDbtp: -1,
        mode: "PreserveDynamics",
      },
      verification: verification({
        outputRepresentativeDjLufs: -12.99,
        targetDifferenceDb: -3.99,
        targetDeviationCompliant: "Failed",
        verificationStatus: "PassedWithWarnings",
      }),
    });
    expect([verdict.label, verdict.reason]).toEqual([
      "Missed target",
      { check: "plan", text: "Missed its plan by 0.8 dB (DJ loudness -13.0, planned -12.2)" },
    ]);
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

  // The output's target against a source at -10 LUFS; its true peak sets the headroom to a -1 ceiling.
  it.each([
    // requested +4, headroom +2: the ceiling allows floor(2 / 1.505) = 1 step.
    ["the ceiling binds", -6, -3, 4 - 1.5051499783],
    // requested +2, headroom +11: the nearest step is 1 (2 / 1.505 = 1.33).
    ["the nearest step is below the request", -8, -12, 2 - 1.5051499783],
    // requested +2.3, headroom +11: 2 steps (1.53), above the request: no shortfall.
    ["the nearest step is above the request", -7.7, -12, 0],
    // requested -0.05: 0 steps, not one step down.
    ["a track a hair over the target", -10.05, -12, 0],
  ])("counts whole frame-gain steps after a re-plan: %s", (_name, targetLufs, truePeakDbtp, expected) => {
    const shortfall = plannedShortfallDb({
      plan: plan({ targetLufs: -12, selectedPath: "LossyFrameGain" }),
      analysis: { ...analysis, truePeakDbtp },
      completedOutput: { ...output, targetLufs },
    });
    expect(shortfall).toBeCloseTo(expected, 6);
  });
});

describe("finding", () => {
  it.each([
    ["INTER_SAMPLE_PEAKS_DETECTED", "note", /^Inter-sample peaks/],
    ["INSUFFICIENT_AUDIO_DATA", "warning", /^Too little audio/],
    ["ALL_BLOCKS_BELOW_ABSOLUTE_GATE", "warning", /^Silent/],
    ["CODEC_OVERSHOOT_COMPENSATED:0.45dB", "note", /^Encoder overshoot compensated by 0\.45 dB$/],
    [
      "CODEC_OVERSHOOT_LOWERED_IN_PLACES:3.42dB",
      "note",
      /^Encoder overshoot taken down where it went over the ceiling, by up to 3\.42 dB there$/,
    ],
    [
      "Loudness held by the limiter: a further dB of gain into it added only 0.08 LU",
      "note",
      /^Loudness held by the limiter/,
    ],
    [FRAME_GAIN_NOTE, "note", /^Lossless bitstream/],
    [
      "AAC gain (lossless) not possible, re-encoded instead: HE-AAC (SBR/PS) envelopes are not relative to global_gain",
      "note",
      /^AAC gain \(lossless\) not possible/,
    ],
    ["Sample duration discrepancy: source 10 frames, output 12 frames", "warning", /^Sample duration/],
    ["SOME_FUTURE_CODE", "warning", /^Some future code$/],
    ["SOME_FUTURE_CODE:0.5dB", "warning", /^Some future code: 0\.5dB$/],
    ["Something new from the back end", "warning", /^Something new from the back end$/],
  ] as const)("%s is a %s", (raw, kind, text) => {
    const result = finding(raw);
    expect(result.kind).toBe(kind);
    expect(result.text).toMatch(text);
    expect(result.raw).toBe(raw);
  });

  it("counts gain the whole output gave up, not the depth of a lowering in places", () => {
    expect(finding("CODEC_OVERSHOOT_COMPENSATED:0.45dB").shortfallDb).toBe(0.45);
    expect(finding("CODEC_OVERSHOOT_LOWERED_IN_PLACES:3.42dB").shortfallDb).toBeUndefined();
  });
});
