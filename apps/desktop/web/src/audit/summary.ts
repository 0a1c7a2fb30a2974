// The audit's counts over the whole library and the filter pills of the
// outcome table. Pure functions of the track list.

import type { LibraryTrack } from "../client/types";
import { isRetryable } from "../drivers/retry";

export { isRetryable };

export interface AuditCounts {
  /** All tracks of the library. */
  total: number;
  /** Verification status "Passed" or "PassedWithWarnings". */
  verified: number;
  /** Verification status "PassedWithWarnings". */
  warnings: number;
  /** Stage "Failed". */
  failed: number;
  /** Stage "Cancelled". */
  cancelled: number;
  /** failed + cancelled: what "Retry All Failed" re-queues. */
  retryable: number;
}

export function isVerified(track: LibraryTrack): boolean {
  const status = track.verification?.verificationStatus;
  return status === "Passed" || status === "PassedWithWarnings";
}

export function hasWarnings(track: LibraryTrack): boolean {
  return track.verification?.verificationStatus === "PassedWithWarnings";
}

export function auditCounts(tracks: readonly LibraryTrack[]): AuditCounts {
  let verified = 0;
  let warnings = 0;
  let failed = 0;
  let cancelled = 0;
  for (const track of tracks) {
    if (isVerified(track)) verified += 1;
    if (hasWarnings(track)) warnings += 1;
    if (track.stage === "Failed") failed += 1;
    else if (track.stage === "Cancelled") cancelled += 1;
  }
  const retryable = failed + cancelled;
  return { total: tracks.length, verified, warnings, failed, cancelled, retryable };
}

export type AuditFilter = "all" | "verified" | "warnings" | "failed";

export const AUDIT_FILTERS: readonly AuditFilter[] = ["all", "verified", "warnings", "failed"];

const FILTER_TESTS: Record<AuditFilter, (track: LibraryTrack) => boolean> = {
  all: () => true,
  verified: isVerified,
  warnings: hasWarnings,
  // "Failed" holds the cancelled tracks too: both are what a retry is for
  // (the Retry button, "Retry All Failed").
  failed: isRetryable,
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

/** "All (n)", "Verified (n)", "Warnings (n)", "Failed (n)"; each count is what the pill shows. */
export function filterPills(counts: AuditCounts): readonly FilterPill[] {
  return [
    { filter: "all", label: `All (${counts.total})` },
    { filter: "verified", label: `Verified (${counts.verified})` },
    { filter: "warnings", label: `Warnings (${counts.warnings})` },
    { filter: "failed", label: `Failed (${counts.retryable})` },
  ];
}
