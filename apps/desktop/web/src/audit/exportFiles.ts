// The two audit files as the download hands them to the webview: name,
// content and media type, built in memory from the track list of the moment.

import type { LibraryTrack } from "../client/types";
import { auditCsv } from "./csv";
import { auditJson } from "./json";

export type AuditFormat = "json" | "csv";

export interface AuditFile {
  name: string;
  mediaType: string;
  content: string;
}

const MEDIA_TYPES: Record<AuditFormat, string> = {
  json: "application/json",
  csv: "text/csv",
};

/** "lumetra_audit_report_" + milliseconds since the Unix epoch + ".json" or ".csv". */
export function auditFileName(format: AuditFormat, epochMs: number): string {
  return `lumetra_audit_report_${Math.floor(epochMs)}.${format}`;
}

export function buildAuditFile(
  format: AuditFormat,
  tracks: readonly LibraryTrack[],
  epochMs: number,
): AuditFile {
  return {
    name: auditFileName(format, epochMs),
    mediaType: MEDIA_TYPES[format],
    content: format === "json" ? auditJson(tracks) : auditCsv(tracks),
  };
}
