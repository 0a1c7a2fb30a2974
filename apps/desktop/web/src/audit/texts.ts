// Fixed texts of the Audit screen, shared by the views and their tests, and
// the small text rules built on the counts.

import { statusLabel } from "./djLabels";
import type { AuditCounts } from "./summary";

export const AUDIT_HEADING = "Library Verification & Audit Reports";
export const AUDIT_LEAD =
  "Independent remeasurement logs, true-peak compliance records, and complete audit trail.";

export const OPEN_DESTINATION_LABEL = "Open Destination Folder";
export const EXPORT_JSON_LABEL = "Export JSON Audit";
export const EXPORT_CSV_LABEL = "Export CSV";
export const EXPORT_DJ_LABEL = "Export for DJ Software…";
export const RETRY_LABEL = "Retry";

export function retryAllLabel(retryable: number): string {
  return `Retry All Failed (${retryable})`;
}

export const OPEN_DESTINATION_FAILED = "Could not open destination directory: ";

export const CARD_VERIFIED = {
  title: statusLabel("Verified", undefined),
  subtitle: "Passed independent remeasurement",
};
export const CARD_WARNINGS = {
  title: statusLabel("Warnings", undefined),
  subtitle: "Short of the target by the ceiling, or a note to read",
};
export const CARD_FAILURES_TITLE = "Processing Failures / Cancelled";
export const CARD_DESTINATION = {
  title: "Destination Directory",
  subtitle: "Separate output library",
};

/**
 * "2 cancelled, 1 failed (source untouched)"; the cancelled part only when
 * there are any; outputs that failed a check lead with "N failed checks, ".
 */
export function failuresSubtitle(counts: Pick<AuditCounts, "failed" | "cancelled" | "checkFailed">): string {
  const checks =
    counts.checkFailed > 0 ? `${counts.checkFailed} failed ${counts.checkFailed === 1 ? "check" : "checks"}, ` : "";
  const cancelled = counts.cancelled > 0 ? `${counts.cancelled} cancelled, ` : "";
  return `${checks}${cancelled}${counts.failed} failed (source untouched)`;
}

export const OUTCOMES_HEADING = "Track Outcomes & Verification Breakdown";

export const TABLE_COLUMNS = [
  "Track",
  "Status",
  "Decodable",
  "Frame Match",
  "Metadata",
  "Timing Align",
  "True Peak",
] as const;
export const ACTIONS_COLUMN = "Actions";

export const NOTES_HEADING = "DJ Software Import & Re-Analysis Protocol";

export const DJ_SOFTWARE_NOTES: readonly { software: string; text: string }[] = [
  {
    software: "Pioneer DJ Rekordbox (v6 / v7):",
    text:
      "Because Lumetra normalizes audio samples directly, Rekordbox must re-analyze the " +
      "processed files to render accurate waveforms and compute correct autogain before " +
      "exporting to USB.",
  },
  {
    software: "Engine DJ & Denon Prime:",
    text:
      "Import the destination folder into your Engine DJ collection and run track analysis. " +
      "Cue points and beatgrids placed on a source carry over to its output where Timing " +
      "Align shows Passed: Lumetra found the output's audio at the source's sample positions " +
      "and checked that it has the source's length. Where it shows Failed, the output is " +
      "shifted or of another length by the frames its warnings name; NotChecked outputs were " +
      "not compared.",
  },
  {
    software: "Serato DJ Pro & Traktor Pro:",
    text:
      "Existing ReplayGain tags have been safely neutralized in output files so your DJ " +
      "software will not double-amplify the tracks.",
  },
];
