import { describe, expect, it } from "vitest";
import type { LibraryTrack } from "../client/types";
import { track } from "../testing/records";
import { auditCounts, filterPills, filterTracks, type AuditFilter } from "./summary";
import { plan, verification } from "./testRecords";

// One library with every kind of outcome, in library order.
const LIBRARY: LibraryTrack[] = [
  track("/m/passed.wav", { stage: "Completed", verification: verification() }),
  track("/m/warned.wav", {
    stage: "CompletedWithWarnings",
    verification: verification({ verificationStatus: "PassedWithWarnings", warnings: ["W"] }),
  }),
  track("/m/failed.wav", { stage: "Failed", error: "boom" }),
  // Failed on a retry after an earlier verified run: the failure is newer, not verified.
  track("/m/failed-again.wav", { stage: "Failed", error: "boom", verification: verification() }),
  track("/m/cancelled.wav", { stage: "Cancelled" }),
  track("/m/ready.wav", { stage: "Ready" }),
  track("/m/queued.wav", { stage: "Queued" }),
  // A verification record with an overall "Failed" is not verified.
  track("/m/odd.wav", {
    stage: "Completed",
    verification: verification({ verificationStatus: "Failed" }),
  }),
  // Landed where the plan's shortfall put it: verified, amber.
  track("/m/shortfall.wav", {
    stage: "CompletedWithWarnings",
    plan: plan({ shortfallDb: 4.2 }),
    verification: verification({
      targetDifferenceDb: -4.24,
      targetDeviationCompliant: "Failed",
      verificationStatus: "PassedWithWarnings",
      warnings: ["Output loudness deviation of -4.24 dB from target -12.0 LUFS"],
    }),
  }),
  // Far off the target without a planned shortfall: a failed check.
  track("/m/deviating.wav", {
    stage: "CompletedWithWarnings",
    plan: plan({ shortfallDb: 0 }),
    verification: verification({
      targetDifferenceDb: -3,
      targetDeviationCompliant: "Failed",
      verificationStatus: "PassedWithWarnings",
      warnings: ["Output loudness deviation of -3.00 dB from target -12.0 LUFS"],
    }),
  }),
];

const ids = (tracks: readonly LibraryTrack[]) => tracks.map((t) => t.id.slice(3, -4));

describe("auditCounts", () => {
  it.each<[string, LibraryTrack[], ReturnType<typeof auditCounts>]>([
    [
      "empty library",
      [],
      { total: 0, verified: 0, warnings: 0, checkFailed: 0, failed: 0, cancelled: 0, retryable: 0 },
    ],
    [
      "every outcome",
      LIBRARY,
      { total: 10, verified: 3, warnings: 2, checkFailed: 2, failed: 2, cancelled: 1, retryable: 3 },
    ],
    [
      "only cancelled",
      [track("/m/a.wav", { stage: "Cancelled" }), track("/m/b.wav", { stage: "Cancelled" })],
      { total: 2, verified: 0, warnings: 0, checkFailed: 0, failed: 0, cancelled: 2, retryable: 2 },
    ],
  ])("%s", (_name, tracks, expected) => {
    expect(auditCounts(tracks)).toEqual(expected);
  });
});

describe("filters", () => {
  it.each<[AuditFilter, string[]]>([
    [
      "all",
      ["passed", "warned", "failed", "failed-again", "cancelled", "ready", "queued", "odd", "shortfall", "deviating"],
    ],
    ["verified", ["passed", "warned", "shortfall"]],
    ["warnings", ["warned", "shortfall"]],
    ["failed", ["failed", "failed-again", "cancelled", "odd", "deviating"]],
  ])("%s keeps library order", (filter, expected) => {
    expect(ids(filterTracks(LIBRARY, filter))).toEqual(expected);
  });

  it("label each pill with the number of tracks it shows", () => {
    const counts = auditCounts(LIBRARY);
    const pills = filterPills(counts);
    expect(pills.map((p) => p.label)).toEqual(["All (10)", "Verified (3)", "With notes (2)", "Failed (5)"]);
    for (const pill of pills) {
      const shown = filterTracks(LIBRARY, pill.filter).length;
      expect(pill.label).toBe(pill.label.replace(/\d+/, String(shown)));
    }
  });
});
