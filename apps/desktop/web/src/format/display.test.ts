import { describe, expect, it } from "vitest";
import { verification } from "../audit/testRecords";
import {
  formatContainerAndRate,
  formatDuration,
  formatFileSize,
  formatGain,
  formatLoudness,
  formatSamplePeak,
  formatSigned,
  formatTruePeak,
  timingText,
} from "./display";

type Value = number | null | undefined;

describe("level formats", () => {
  const cases: { value: Value; lufs: string; dbtp: string; dbfs: string }[] = [
    { value: -5.43, lufs: "-5.43 LUFS", dbtp: "-5.43 dBTP", dbfs: "-5.43 dBFS" },
    { value: -14, lufs: "-14.00 LUFS", dbtp: "-14.00 dBTP", dbfs: "-14.00 dBFS" },
    { value: 0.78, lufs: "+0.78 LUFS", dbtp: "+0.78 dBTP", dbfs: "+0.78 dBFS" },
    // Zero itself gets no sign; so does negative zero.
    { value: 0, lufs: "0.00 LUFS", dbtp: "0.00 dBTP", dbfs: "0.00 dBFS" },
    { value: -0, lufs: "0.00 LUFS", dbtp: "0.00 dBTP", dbfs: "0.00 dBFS" },
    // Rounding to zero keeps the side of zero the value is on.
    { value: 0.004, lufs: "+0.00 LUFS", dbtp: "+0.00 dBTP", dbfs: "+0.00 dBFS" },
    { value: -0.004, lufs: "-0.00 LUFS", dbtp: "-0.00 dBTP", dbfs: "-0.00 dBFS" },
    { value: -70, lufs: "-70.00 LUFS", dbtp: "-70.00 dBTP", dbfs: "-70.00 dBFS" },
    { value: -1.005, lufs: "-1.00 LUFS", dbtp: "-1.00 dBTP", dbfs: "-1.00 dBFS" },
    { value: null, lufs: "— LUFS", dbtp: "— dBTP", dbfs: "— dBFS" },
    { value: undefined, lufs: "— LUFS", dbtp: "— dBTP", dbfs: "— dBFS" },
    { value: Number.NaN, lufs: "— LUFS", dbtp: "— dBTP", dbfs: "— dBFS" },
    { value: Number.NEGATIVE_INFINITY, lufs: "— LUFS", dbtp: "— dBTP", dbfs: "— dBFS" },
    { value: Number.POSITIVE_INFINITY, lufs: "— LUFS", dbtp: "— dBTP", dbfs: "— dBFS" },
  ];
  it.each(cases)("$value → $lufs / $dbtp / $dbfs", ({ value, lufs, dbtp, dbfs }) => {
    expect(formatLoudness(value)).toBe(lufs);
    expect(formatTruePeak(value)).toBe(dbtp);
    expect(formatSamplePeak(value)).toBe(dbfs);
  });
});

describe("gain format", () => {
  const cases: [Value, string][] = [
    [4.52, "+4.52 dB"],
    [0, "+0.00 dB"],
    [-0, "+0.00 dB"],
    [-3.1, "-3.10 dB"],
    [-0.001, "-0.00 dB"],
    [12.345, "+12.35 dB"],
    [null, "0.00 dB"],
    [undefined, "0.00 dB"],
    [Number.NaN, "0.00 dB"],
    [Number.POSITIVE_INFINITY, "0.00 dB"],
  ];
  it.each(cases)("%s → %s", (value, text) => expect(formatGain(value)).toBe(text));
});

describe("signed numbers", () => {
  // The mixer's one-decimal readouts ("+" at zero), beside the two-decimal
  // levels and gains above.
  const cases: [number, boolean, string][] = [
    [-6.5, true, "-6.5"],
    [0, true, "+0.0"],
    [-0, true, "+0.0"],
    [0.04, true, "+0.0"],
    [-0.04, true, "-0.0"],
    [0, false, "0.0"],
    [0.04, false, "+0.0"],
    [-0.04, false, "-0.0"],
  ];
  it.each(cases)("%s (+ at zero: %s) → %s", (value, plusAtZero, text) =>
    expect(formatSigned(value, 1, plusAtZero)).toBe(text),
  );
});

describe("duration format", () => {
  const cases: [Value, string][] = [
    [0, "0:00"],
    [-5, "0:00"],
    [null, "0:00"],
    [undefined, "0:00"],
    [Number.NaN, "0:00"],
    [Number.POSITIVE_INFINITY, "0:00"],
    [0.4, "0:00"],
    [3, "0:03"],
    [59.999, "0:59"],
    [60, "1:00"],
    [61.9, "1:01"],
    [605, "10:05"],
    [3600, "60:00"],
    [7384.5, "123:04"],
  ];
  it.each(cases)("%s s → %s", (value, text) => expect(formatDuration(value)).toBe(text));
});

describe("file size format", () => {
  const cases: [Value, string][] = [
    [0, "0 B"],
    [-1, "0 B"],
    [null, "0 B"],
    [Number.NaN, "0 B"],
    [1, "1.0 B"],
    [1023, "1023.0 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    // Would print as 1024.0 KB; moves up a unit instead.
    [1024 * 1024 - 1, "1.0 MB"],
    [5 * 1024 * 1024 + 300 * 1024, "5.3 MB"],
    [1024 ** 3, "1.0 GB"],
    [3.25 * 1024 ** 3, "3.3 GB"],
    // GB is the largest unit.
    [2048 * 1024 ** 3, "2048.0 GB"],
  ];
  it.each(cases)("%s bytes → %s", (value, text) => expect(formatFileSize(value)).toBe(text));
});

describe("format cell", () => {
  const cases: [string, number, string][] = [
    ["wav", 44100, "WAV • 44.1k"],
    ["flac", 48000, "FLAC • 48k"],
    ["mp3", 22050, "MP3 • 22.05k"],
    ["aiff", 88200, "AIFF • 88.2k"],
    ["m4a", 0, "M4A"],
    ["", 44100, "UNKNOWN • 44.1k"],
  ];
  it.each(cases)("%s at %s Hz → %s", (container, rate, text) =>
    expect(formatContainerAndRate(container, rate)).toBe(text),
  );
});

describe("timing alignment text", () => {
  it.each([
    ["passed", { timingAlignment: "Passed", alignmentOffsetFrames: 0 }, "offset 0 frames, lengths equal"],
    ["late", { timingAlignment: "Failed", alignmentOffsetFrames: 1105 }, "1105 frames late"],
    ["early", { timingAlignment: "Failed", alignmentOffsetFrames: -300 }, "300 frames early"],
    [
      "aligned but longer",
      { timingAlignment: "Failed", alignmentOffsetFrames: 0, sampleDurationOutput: 133452 },
      "1152 frames longer",
    ],
    ["no window, shorter", { timingAlignment: "Failed", alignmentOffsetFrames: null, sampleDurationOutput: 132000 }, "300 frames shorter"],
    ["not checked", { timingAlignment: "NotChecked", alignmentOffsetFrames: null }, ""],
    ["record from before the check", { timingAlignment: "NotChecked", alignmentOffsetFrames: undefined }, ""],
  ] as const)("%s", (_name, fields, text) => {
    expect(timingText(verification(fields))).toBe(text);
  });
});
