import { describe, expect, it } from "vitest";
import { track } from "../testing/records";
import { auditCsv, csvCell, csvValues, CSV_HEADER, type CsvValue } from "./csv";
import { OUTPUT_FP, plan, SOURCE_FP, verification } from "./testRecords";

describe("csvCell", () => {
  const cases: [string, CsvValue, string][] = [
    // Formula guard: text beginning with = + - @ that is not a plain number.
    ["formula file name", "=SUM(A1).wav", "'=SUM(A1).wav"],
    ["plus text", "+x", "'+x"],
    ["minus text", "-x", "'-x"],
    ["at text", "@cmd", "'@cmd"],
    ["lone minus", "-", "'-"],
    ["number followed by text", "-12.5x", "'-12.5x"],
    ["dangling decimal point", "-12.", "'-12."],
    ["negative number as text", "-12.5", "-12.5"],
    ["signed integer as text", "+5", "+5"],
    ["fraction alone", "-.5", "-.5"],
    ["exponent as text", "-1e-3", "-1e-3"],
    // Leading tab, CR and LF are trimmed away; the guard then sees the formula.
    ["leading tab before =", "\t=1+2", "'=1+2"],
    ["leading CR before @", "\r@x", "'@x"],
    ["leading LF and spaces before -", "\n  -cmd", "'-cmd"],
    ["trailing whitespace", "  padded \t", "padded"],
    // Quoting.
    ["comma", "a,b", '"a,b"'],
    ["semicolon", "a;b", '"a;b"'],
    ["formula after a semicolon", "x;=1+1", '"x;=1+1"'],
    ["double quote", 'say "hi"', '"say ""hi"""'],
    ["inner line feed", "line1\nline2", '"line1\nline2"'],
    ["inner carriage return", "a\rb", '"a\rb"'],
    ["guarded and quoted", '=HYPERLINK("x"),1', `"'=HYPERLINK(""x""),1"`],
    ["em dash", "—", "—"],
    // Numbers: shortest round-trip text, no exponent between 1e-6 and 1e21.
    ["negative integer", -11, "-11"],
    ["negative fraction", -12.5, "-12.5"],
    ["two decimals", -0.31, "-0.31"],
    ["zero", 0, "0"],
    ["negative zero", -0, "0"],
    ["small number", 0.000001, "0.000001"],
    ["tiny number", 1e-7, "1e-7"],
    ["huge number", 1e21, "1e+21"],
    ["large integer", 123456789012, "123456789012"],
    ["NaN", Number.NaN, ""],
    ["infinity", Number.POSITIVE_INFINITY, ""],
    ["minus infinity", Number.NEGATIVE_INFINITY, ""],
    // Absent and empty.
    ["null", null, ""],
    ["undefined", undefined, ""],
    ["empty text", "", ""],
    ["blank text", " \t ", ""],
    ["boolean", true, "true"],
  ];

  it.each(cases)("%s", (_name, value, expected) => {
    expect(csvCell(value)).toBe(expected);
  });
});

describe("auditCsv", () => {
  it("writes the header and one line per track, byte for byte", () => {
    const processed = track("/music/Intro, Edit.wav", {
      stage: "CompletedWithWarnings",
      plan: plan(),
      verification: verification({
        frameCountMatch: "PassedWithWarnings",
        timingAlignment: "Failed",
        alignmentOffsetFrames: -1105,
        verificationStatus: "PassedWithWarnings",
        warnings: ["INTER_SAMPLE_PEAKS_DETECTED", 'Tag "TXXX" omitted, kept rest'],
      }),
    });
    const planned = track("/music/=SUM(A1).wav", {
      stage: "Ready",
      plan: plan({ selectedPath: "LossyFrameGain" }),
    });

    const expected =
      "FileName,SourcePath,Stage,Method,SourceFingerprint,OutputFingerprint,OutputIntegratedLUFS," +
      "OutputRepresentativeLUFS,OutputTruePeakDBTP,TargetDiffDB,Decodable,FrameCountMatch," +
      "MetadataPreservation,TimingAlignment,AlignmentOffsetFrames,TruePeakCompliant,Status,Details,Verdict,VerdictReason\n" +
      `"Intro, Edit.wav","/music/Intro, Edit.wav",CompletedWithWarnings,PcmConstantGain,${SOURCE_FP},` +
      `${OUTPUT_FP},-11,-12.31,-1.04,-0.31,Passed,PassedWithWarnings,Passed,Failed,-1105,Passed,` +
      `PassedWithWarnings,"INTER_SAMPLE_PEAKS_DETECTED; Tag ""TXXX"" omitted, kept rest",Failed,Off the source's timeline\n` +
      `'=SUM(A1).wav,/music/=SUM(A1).wav,Ready,LossyFrameGain,${"a".repeat(64)},—,,,,,` +
      "NotChecked,NotChecked,NotChecked,NotChecked,,NotChecked,Ready,,Ready,\n";

    expect(auditCsv([processed, planned])).toBe(expected);
    expect(auditCsv([])).toBe(`${CSV_HEADER}\n`);
  });

  it("falls back per column for tracks without a verification or plan", () => {
    // A failed import: placeholder source with an empty fingerprint, no plan.
    const failedImport = track("/music/broken.flac", {
      stage: "Failed",
      error: "Media I/O error: unsupported codec",
      source: { ...track("/music/broken.flac").source, fingerprint: "" },
    });
    expect(csvValues(failedImport)).toEqual([
      "broken.flac",
      "/music/broken.flac",
      "Failed",
      "—",
      null,
      "—",
      undefined,
      undefined,
      undefined,
      undefined,
      "NotChecked",
      "NotChecked",
      "NotChecked",
      "NotChecked",
      undefined,
      "NotChecked",
      "Failed",
      "Media I/O error: unsupported codec",
      "Failed",
      "Not written: Media I/O error: unsupported codec",
    ]);
  });

  it("puts the error in Details even when the verification has warnings", () => {
    const failedAgain = track("/music/b.wav", {
      stage: "Failed",
      error: "Processor error: output true peak -0.80 dBTP exceeds ceiling",
      verification: verification({ warnings: ["INTER_SAMPLE_PEAKS_DETECTED"] }),
    });
    const line = auditCsv([failedAgain]).split("\n")[1]!;
    expect(line.split(",").at(-3)).toBe("Processor error: output true peak -0.80 dBTP exceeds ceiling");
    // The verification of the earlier run still supplies the status column; the verdict is the newer failure.
    expect(line.split(",").at(-4)).toBe("Passed");
    expect(line.split(",").slice(-2)).toEqual([
      "Failed",
      "Not written: Processor error: output true peak -0.80 dBTP exceeds ceiling",
    ]);
  });
});
