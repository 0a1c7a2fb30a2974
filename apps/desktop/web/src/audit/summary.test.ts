import { describe, expect, it } from "vitest";
import type { LibraryTrack } from "../client/types";
import { track } from "../testing/records";
import { auditCounts, filterPills, filterTracks, type AuditFilter } from "./summary";
import { verification } from "./testRecords";

// One library with every kind of outcome, in library order.
const LIBRARY: LibraryTrack[] = [
  track("/m/passed.wav", { stage: "Completed", verification: verification() }),
  track("/m/warned.wav", {
    stage: "CompletedWithWarnings",
    verification: verification({ verificationStatus: "PassedWithWarnings", warnings: ["W"] }),
  }),
  track("/m/failed.wav", { stage: "Failed", error: "boom" }),
  // Failed on a retry after an earlier verified run: counted in both.
  track("/m/failed-again.wav", { stage: "Failed", error: "boom", verification: verification() }),
  track("/m/cancelled.wav", { stage: "Cancelled" }),
  track("/m/ready.wav", { stage: "Ready" }),
  track("/m/queued.wav", { stage: "Queued" }),
  // A verification record with an overall "Failed" is not verified.
  track("/m/odd.wav", {
    stage: "Completed",
    verification: verification({ verificationStatus: "Failed" }),
  }),
];

const ids = (tracks: readonly LibraryTrack[]) => tracks.map((t) => t.id.slice(3, -4));

describe("auditCounts", () => {
  it.each<[string, LibraryTrack[], ReturnType<typeof auditCounts>]>([
    [
      "empty library",
      [],
      { total: 0, verified: 0, warnings: 0, failed: 0, cancelled: 0, retryable: 0 },
    ],
    [
      "every outcome",
      LIBRARY,
      { total: 8, verified: 3, warnings: 1, failed: 2, cancelled: 1, retryable: 3 },
    ],
    [
      "only cancelled",
      [track("/m/a.wav", { stage: "Cancelled" }), track("/m/b.wav", { stage: "Cancelled" })],
      { total: 2, verified: 0, warnings: 0, failed: 0, cancelled: 2, retryable: 2 },
    ],
  ])("%s", (_name, tracks, expected) => {
    expect(auditCounts(tracks)).toEqual(expected);
  });
});

describe("filters", () => {
  it.each<[AuditFilter, string[]]>([
    ["all", ["passed", "warned", "failed", "failed-again", "cancelled", "ready", "queued", "odd"]],
    ["verified", ["passed", "warned", "failed-again"]],
    ["warnings", ["warned"]],
    ["failed", ["failed", "failed-again", "cancelled"]],
  ])("%s keeps library order", (filter, expected) => {
    expect(ids(filterTracks(LIBRARY, filter))).toEqual(expected);
  });

  it("label each pill with the number of tracks it shows", () => {
    const counts = auditCounts(LIBRARY);
    const pills = filterPills(counts);
    expect(pills.map((p) => p.label)).toEqual(["All (8)", "Verified (3)", "Warnings (1)", "Failed (3)"]);
    for (const pill of pills) {
      const shown = filterTracks(LIBRARY, pill.filter).length;
      expect(pill.label).toBe(pill.label.replace(/\d+/, String(shown)));
    }
  });
});
