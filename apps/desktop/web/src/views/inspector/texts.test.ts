import { describe, expect, it } from "vitest";
import { sourceFile } from "../../testing/records";
import { trackVerdict } from "../../verdict/verdict";
import { plan, verification } from "../library/testTracks";
import {
  ceilingBadge,
  channelsText,
  durationLine,
  durationsDiffer,
  fingerprintText,
  frameCountText,
  measuredAsText,
  compareSubtitle,
  laneCaption,
  laneScale,
  loudnessBadge,
  meterPercent,
  meterPeakTickPercent,
  outputFromPreviousSettings,
  referenceValues,
  sourceFormatText,
  statusTone,
} from "./texts";

describe("source parameters", () => {
  it.each([
    ["bit depth", { container: "wav", codec: "pcm_s24le", bitDepth: 24, bitrateBps: 2116800 }, "WAV (pcm_s24le • 24-bit)"],
    ["bit rate in rounded kbps", { container: "mp3", codec: "mp3", bitDepth: null, bitrateBps: 320499 }, "MP3 (mp3 • 320 kbps)"],
    ["neither", { container: "m4a", codec: "aac", bitDepth: null, bitrateBps: null }, "M4A (aac)"],
  ])("format with %s", (_name, fields, expected) => {
    expect(sourceFormatText({ ...sourceFile("/m/x.wav"), ...fields })).toBe(expected);
  });

  it("names channels and shortens the fingerprint", () => {
    expect([1, 2, 6].map(channelsText)).toEqual(["Mono (1)", "Stereo (2)", "6"]);
    expect(fingerprintText("0123456789abcdef")).toBe("0123456789...");
  });
});

describe("reference values", () => {
  it.each([
    ["the plan's", plan({ targetLufs: -9, truePeakCeilingDbtp: -0.5 }), verification(), -9, -0.5],
    [
      "the verification's without a plan",
      undefined,
      verification({ outputIntegratedLufs: -12.4, targetDifferenceDb: -0.4, outputTruePeakDbtp: -1.3 }),
      -12,
      -1.3,
    ],
    [
      "the defaults when the verification lacks values",
      undefined,
      verification({ outputIntegratedLufs: null, targetDifferenceDb: 0.2, outputTruePeakDbtp: null }),
      -14,
      -1,
    ],
    ["the defaults without either", undefined, undefined, -14, -1],
  ])("%s", (_name, p, v, target, ceiling) => {
    const values = referenceValues(p, v);
    expect(values.targetLufs).toBeCloseTo(target, 9);
    expect(values.ceilingDbtp).toBe(ceiling);
  });
});

describe("static meter", () => {
  it.each([
    [-30, 0],
    [-24, 0],
    [-12, 50],
    [-11.6, 52],
    [-0.1, 100],
    [0, 100],
    [3, 100],
    [Number.NaN, 0],
  ])("%d LUFS fills %d %%", (lufs, percent) => {
    expect(meterPercent(lufs)).toBe(percent);
  });

  it("keeps the peak tick inside the meter", () => {
    expect([0, 52, 99, 100].map(meterPeakTickPercent)).toEqual([0, 52, 99, 99]);
  });
});

describe("verification badges", () => {
  // The loudness badge reads the track's verdict: the back end's check status
  // and the plan's shortfall, no thresholds of its own.
  const shortfallPlan = plan({ shortfallDb: 4.2 });
  it.each([
    [
      "on target",
      verification({ targetDifferenceDb: 0.12 }),
      "green",
      "✓ Target Compliant (-12.0 LUFS · Δ +0.12 LU)",
    ],
    ["passed at the edge", verification({ targetDifferenceDb: -0.5 }), "green", "✓ Target Compliant (-12.0 LUFS · Δ -0.50 LU)"],
    [
      "the planned shortfall",
      verification({ targetDifferenceDb: -4.24, targetDeviationCompliant: "Failed" }),
      "amber",
      "⚠ Short of the Target as Planned (-4.24 LU)",
    ],
    [
      "a deviation the back end passed with warnings",
      verification({ targetDifferenceDb: 0.8, targetDeviationCompliant: "PassedWithWarnings" }),
      "amber",
      "⚠ Loudness Deviation (+0.80 LU)",
    ],
    [
      "a failed deviation beyond the shortfall",
      verification({ targetDifferenceDb: -5.4, targetDeviationCompliant: "Failed" }),
      "red",
      "✖ Loudness Deviation (-5.40 LU)",
    ],
    [
      "no difference recorded",
      verification({ targetDifferenceDb: null }),
      "green",
      "✓ Target Compliant (-12.0 LUFS · Δ +0.00 LU)",
    ],
  ] as const)("loudness: %s", (_name, v, tone, text) => {
    const verdict = trackVerdict({ stage: "CompletedWithWarnings", plan: shortfallPlan, verification: v });
    expect(loudnessBadge(verdict.loudness!, -12)).toEqual({ check: "loudness", tone, text });
  });

  it.each([
    ["under the ceiling", verification({ outputTruePeakDbtp: -1.2 }), "cyan", "✓ Ceiling Preserved (-1.00 dBTP)"],
    ["0.06 dB over, failed by the back end", verification({ outputTruePeakDbtp: -0.94, truePeakCompliant: "Failed" }), "red", "✖ Ceiling Exceeded (+0.06 dB)"],
    [
      "a true-peak check that did not pass",
      verification({ outputTruePeakDbtp: -1.5, truePeakCompliant: "Failed" }),
      "red",
      "✖ Ceiling Exceeded (+0.00 dB)",
    ],
    ["no output true peak", verification({ outputTruePeakDbtp: null }), "cyan", "✓ Ceiling Preserved (-1.00 dBTP)"],
  ] as const)("ceiling: %s", (_name, v, tone, text) => {
    expect(ceilingBadge(v, -1)).toEqual({ check: "ceiling", tone, text });
  });

  it.each([
    ["Passed", "Matched", "green"],
    ["PassedWithWarnings", "Discrepancy", "amber"],
    ["Failed", "Discrepancy", "red"],
    ["NotChecked", "Not Checked", "muted"],
  ] as const)("frame count and tone of %s", (status, word, tone) => {
    expect(frameCountText(verification({ frameCountMatch: status, sampleDurationOutput: 529200 }))).toBe(
      `529200 frames (${word})`,
    );
    expect(statusTone(status)).toBe(tone);
  });
});

describe("lane caption", () => {
  const output = { mode: "MatchTarget" as const, targetLufs: -9, ceilingDbtp: -1 };

  it.each([
    [
      "a fitted stereo source",
      { mode: "before", data: { durationSeconds: 183.456, channels: 2, scale: 0.734 }, fitted: true, output: undefined },
      "183.46 s · Stereo: L / R · ±0.73 amplitude (display zoom) · Overview envelope; audio unchanged",
    ],
    [
      "a mono output at full scale",
      { mode: "after", data: { durationSeconds: 12, channels: 1, scale: 1 }, fitted: false, output },
      "12.00 s · Mono · ±1.00 amplitude · Overview envelope; actual output file",
    ],
    [
      "no data but an output",
      { mode: "before", data: null, fitted: false, output },
      "Output pass: Match Target · target -9.0 LUFS · ceiling -1.0 dBTP.",
    ],
    [
      "no data and no output",
      { mode: "before", data: null, fitted: false, output: undefined },
      "Process this track to unlock its actual After preview.",
    ],
  ] as const)("%s", (_name, input, expected) => {
    expect(laneCaption(input)).toBe(expected);
  });

  it.each([
    [0.004, true, 0.01],
    [0.5, true, 0.5],
    [0.5, false, 1],
    [1.3, false, 1.3],
    [Number.NaN, false, 1],
  ])("largest %d (fitted %s) gives scale %d", (largest, fitted, scale) => {
    expect(laneScale(largest, fitted)).toBe(scale);
  });
});

describe("comparison notes", () => {
  const output = {
    passId: "job:1",
    path: "/out/a.wav",
    fingerprint: "b".repeat(64),
    sourceFingerprint: "a".repeat(64),
    targetLufs: -12,
    ceilingDbtp: -1,
    mode: "PreserveDynamics" as const,
  };
  const current = plan({ targetLufs: -12, truePeakCeilingDbtp: -1, mode: "PreserveDynamics", destinationPath: "/out/a.wav" });

  it.each([
    ["the current plan", current, false],
    ["no plan", undefined, false],
    ["another target", { ...current, targetLufs: -14 }, true],
    ["another ceiling", { ...current, truePeakCeilingDbtp: -1.5 }, true],
    ["another mode", { ...current, mode: "MatchTarget" as const }, true],
    ["another destination", { ...current, destinationPath: "/out2/a.wav" }, true],
  ])("output against %s", (_name, p, expected) => {
    expect(outputFromPreviousSettings(output, p)).toBe(expected);
  });

  it("prints durations and bin length, and tells differing durations", () => {
    expect(durationLine(12, 512 / 44100)).toBe("Decoded duration: 12.000 s · Envelope bin: 11.6 ms");
    expect(durationsDiffer(12, 12.012)).toBe(true);
    expect(durationsDiffer(12, 12.0001)).toBe(false);
  });
});

describe("measured as", () => {
  const analysis = (warnings: string[]) => ({ warnings }) as unknown as Parameters<typeof measuredAsText>[0];
  it.each([
    ["a mono source", ["MONO_MEASURED_AS_DUAL_MONO"], "Dual mono (played on both channels, +3.01 dB over one)"],
    ["a mono source with peaks between samples", ["INTER_SAMPLE_PEAKS_DETECTED", "MONO_MEASURED_AS_DUAL_MONO"], "Dual mono (played on both channels, +3.01 dB over one)"],
    ["stereo", [], "Channels as recorded"],
  ])("%s", (_name, warnings, text) => {
    expect(measuredAsText(analysis(warnings))).toBe(text);
  });
});

describe("comparison subtitle", () => {
  it.each([
    ["no output yet", undefined, "alignment not verified"],
    ["not checked", { timingAlignment: "NotChecked", alignmentOffsetFrames: null }, "alignment not verified"],
    ["passed", { timingAlignment: "Passed", alignmentOffsetFrames: 0 }, "sample-aligned with the source (verified)"],
    ["late", { timingAlignment: "Failed", alignmentOffsetFrames: 1105 }, "output 1105 frames late against the source"],
    ["another length", { timingAlignment: "Failed", alignmentOffsetFrames: 0 }, "output not aligned with the source"],
  ] as const)("%s", (_name, verification, alignment) => {
    expect(compareSubtitle("a.wav", 1, verification)).toBe(
      `a.wav · Actual decoded audio · shared amplitude scale ±1.00 · ${alignment}`,
    );
  });
});
