import { describe, expect, it } from "vitest";
import type { LibraryTrack, ProcessingPlan } from "../client/types";
import { track } from "../testing/records";
import { auditEntry, auditJson } from "./json";
import { OUTPUT_FP, plan, SOURCE_FP, verification } from "./testRecords";

const PLAN_KEY_ORDER = [
  "sourceFileId",
  "targetLufs",
  "truePeakCeilingDbtp",
  "mode",
  "requestedGainDb",
  "gainAchievableWithoutLimitingDb",
  "appliedGainDb",
  "shortfallDb",
  "selectedPath",
  "reEncodingRequired",
  "destinationPath",
  "predictedOutputTruePeakDbtp",
  "warnings",
  "neutralizeReplaygain",
  "allowFrameGain",
];

describe("auditJson", () => {
  it("pretty-prints with two spaces, null for what a track lacks", () => {
    const failedImport = track("/m/x.wav", {
      stage: "Failed",
      error: "Media I/O error: no audio track",
      source: { ...track("/m/x.wav").source, fingerprint: "" },
    });
    expect(auditJson([failedImport])).toBe(
      [
        "[",
        "  {",
        '    "id": "/m/x.wav",',
        '    "fileName": "x.wav",',
        '    "path": "/m/x.wav",',
        '    "sourceFingerprint": null,',
        '    "stage": "Failed",',
        '    "error": "Media I/O error: no audio track",',
        '    "plan": null,',
        '    "verification": null,',
        '    "verdict": {',
        '      "kind": "Failed",',
        '      "label": "Failed",',
        '      "reason": "Not written: Media I/O error: no audio track",',
        '      "warnings": [],',
        '      "notes": []',
        "    }",
        "  }",
        "]",
      ].join("\n"),
    );
    expect(auditJson([])).toBe("[]");
  });

  it("writes the keys of the entry and of the nested records in their fixed order", () => {
    // A plan restored with its keys in another order and a stray misspelt key.
    const shuffled = Object.fromEntries(
      [...Object.entries(plan()), ["neutralizeReplayGain", false]].reverse(),
    ) as unknown as ProcessingPlan;
    const processed = track("/m/a.wav", {
      stage: "Completed",
      plan: shuffled,
      verification: verification({ outputSamplePeakDbfs: null }),
    });
    const [entry] = JSON.parse(auditJson([processed])) as Record<string, Record<string, unknown>>[];

    expect(Object.keys(entry!)).toEqual([
      "id",
      "fileName",
      "path",
      "sourceFingerprint",
      "stage",
      "error",
      "plan",
      "verification",
      "verdict",
    ]);
    expect(Object.keys(entry!.plan!)).toEqual(PLAN_KEY_ORDER);
    expect(entry!.plan).toEqual(plan());
    expect(Object.keys(entry!.verification!)).toEqual(Object.keys(verification()));
    expect(entry!.verification!.outputSamplePeakDbfs).toBeNull();
    expect(entry!.error).toBeNull();
  });

  it("takes the source fingerprint from the verification, else the source, else null", () => {
    const b = "b".repeat(64);
    const cases: [string, Partial<LibraryTrack>, string, string | null][] = [
      ["verification first", { verification: verification() }, b, SOURCE_FP],
      ["empty verification value", { verification: verification({ sourceFingerprint: "" }) }, b, b],
      ["no verification", {}, b, b],
      ["placeholder source", {}, "", null],
    ];
    for (const [name, extra, sourceFp, expected] of cases) {
      const t = track("/m/a.wav", extra);
      const entry = auditEntry({ ...t, source: { ...t.source, fingerprint: sourceFp } });
      expect(entry.sourceFingerprint, name).toBe(expected);
    }
    const processed = auditEntry(track("/m/a.wav", { verification: verification() }));
    expect(processed.verification?.outputFingerprint).toBe(OUTPUT_FP);
  });

  it("writes an empty error text as null", () => {
    expect(auditEntry(track("/m/a.wav", { error: "" })).error).toBeNull();
  });
});
