// The audit's counts over the whole library and the filter pills of the
// outcome table. Pure functions of the track list.

import type { LibraryTrack } from "../client/types";
import { isRetryable } from "../drivers/retry";
import { isVerifiedVerdict, isWarningVerdict, trackVerdict } from "../verdict/verdict";

export { isRetryable };

export interface AuditCounts {
  /** All tracks of the library. */
  total: number;
  /** Verdict verified: processed, no check failed (planned shortfalls and warnings included). */
  verified: number;
  /** Verdict amber: a planned headroom shortfall or a warning. */
  warnings: number;
  /** Verdict red although processed: a check of the output failed. */
  checkFailed: number;
  /** Stage "Failed". */
  failed: number;
  /** Stage "Cancelled". */
  cancelled: number;
  /** failed + cancelled: what "Retry All Failed" re-queues. */
  retryable: number;
}

export function isVerified(track: LibraryTrack): boolean {
  return isVerifiedVerdict(trackVerdict(track));
}

export function hasWarnings(track: LibraryTrack): boolean {
  return isWarningVerdict(trackVerdict(track));
}

/** What the "Failed" pill shows: failed and cancelled tracks (a retry is for them) and outputs that failed a check. */
export function isFailure(track: LibraryTrack): boolean {
  return isRetryable(track) || trackVerdict(track).kind === "CheckFailed";
}

export function auditCounts(tracks: readonly LibraryTrack[]): AuditCounts {
  let verified = 0;
  let warnings = 0;
  let checkFailed = 0;
  let failed = 0;
  let cancelled = 0;
  for (const track of tracks) {
    const verdict = trackVerdict(track);
    if (isVerifiedVerdict(verdict)) verified += 1;
    if (isWarningVerdict(verdict)) warnings += 1;
    if (verdict.kind === "CheckFailed") checkFailed += 1;
    if (track.stage === "Failed") failed += 1;
    else if (track.stage === "Cancelled") cancelled += 1;
  }
  const retryable = failed + cancelled;
  return { total: tracks.length, verified, warnings, checkFailed, failed, cancelled, retryable };
}

export type AuditFilter = "all" | "verified" | "warnings" | "failed";

export const AUDIT_FILTERS: readonly AuditFilter[] = ["all", "verified", "warnings", "failed"];

const FILTER_TESTS: Record<AuditFilter, (track: LibraryTrack) => boolean> = {
  all: () => true,
  verified: isVerified,
  warnings: hasWarnings,
  // "Failed" holds the cancelled tracks too (a retry is for them) and the
  // outputs whose check failed: everything red.
  failed: isFailure,
};

/** The tracks a pill shows, in library order. */
export function filterTracks(
  tracks: readonly LibraryTrack[],
  filter: AuditFilter,
): readonly LibraryTrack[] {
  return filter === "all" ? tracks : tracks.filter(FILTER_TESTS[filter]);
}

export interface FilterPill {
  filter: AuditFilter;
  label: string;
}

/** "All (n)", "Verified (n)", "With notes (n)", "Failed (n)"; each count is what the pill shows. */
export function filterPills(counts: AuditCounts): readonly FilterPill[] {
  return [
    { filter: "all", label: `All (${counts.total})` },
    { filter: "verified", label: `Verified (${counts.verified})` },
    { filter: "warnings", label: `With notes (${counts.warnings})` },
    { filter: "failed", label: `Failed (${counts.retryable + counts.checkFailed})` },
  ];
}
