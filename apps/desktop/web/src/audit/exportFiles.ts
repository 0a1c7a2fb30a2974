// The two audit files: default name and content, built in memory from the track list of
// the moment.

import type { LibraryTrack } from "../client/types";
import { auditCsv } from "./csv";
import { auditJson } from "./json";

export type AuditFormat = "json" | "csv";

export interface AuditFile {
  name: string;
  content: string;
}

const twoDigits = (value: number) => String(value).padStart(2, "0");

/** "Lumetra audit 2027-01-03 1405.csv": the local date and time of the export. */
export function auditFileName(format: AuditFormat, at: Date): string {
  const day = `${at.getFullYear()}-${twoDigits(at.getMonth() + 1)}-${twoDigits(at.getDate())}`;
  return `Lumetra audit ${day} ${twoDigits(at.getHours())}${twoDigits(at.getMinutes())}.${format}`;
}

export function buildAuditFile(
  format: AuditFormat,
  tracks: readonly LibraryTrack[],
  at: Date,
): AuditFile {
  return {
    name: auditFileName(format, at),
    content: format === "json" ? auditJson(tracks) : auditCsv(tracks),
  };
}
