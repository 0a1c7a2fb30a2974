// Texts of the import status bar, derived from the import queue's status.

import { importProgressPercent } from "../drivers/importQueue";
import type { ImportStatus } from "../state/appState";

export function importTitle(status: ImportStatus): string {
  switch (status.phase) {
    case "idle":
      return "Ready";
    case "scanning":
      return "Scanning folders…";
    case "reading":
      return "Reading tracks";
    case "analyzing":
      return "Analyzing tracks";
    case "complete":
      if (status.empty) return "No supported audio files found";
      if (status.ready === 0 && status.failed === 0 && status.skipped > 0) return "No new tracks";
      return "Import complete";
    case "failed":
      return "Import failed";
  }
}

/**
 * When complete: the non-zero counts ("3 ready · 1 failed · 2 skipped");
 * otherwise "completed / total" once a total is known; else empty.
 */
export function importDetail(status: ImportStatus): string {
  if (status.phase === "complete") {
    const parts: string[] = [];
    if (status.ready > 0) parts.push(`${status.ready} ready`);
    if (status.failed > 0) parts.push(`${status.failed} failed`);
    if (status.skipped > 0) parts.push(`${status.skipped} skipped`);
    return parts.join(" · ");
  }
  return status.total !== undefined ? `${status.completed} / ${status.total}` : "";
}

/** The line under the title: the last batch when idle, the error when failed, else the detail. */
export function importSecondText(status: ImportStatus, lastBatchCount: number): string {
  if (status.phase === "idle") return `Last batch: ${lastBatchCount} tracks`;
  if (status.phase === "failed") return status.error ?? "";
  return importDetail(status);
}

/** An error of an earlier request is still on record (it survives later requests). */
export function hasEarlierError(status: ImportStatus): boolean {
  return status.phase !== "failed" && status.error !== undefined && status.error !== "";
}

export type ImportRightText = { kind: "file" | "activity" | "previous-error"; text: string };

/**
 * The right side: the file being worked on; when there is none, "Previous
 * import failed" while an earlier error remains, else the recent-activity line.
 */
export function importRightText(status: ImportStatus, recentActivity: string): ImportRightText {
  if (status.phase !== "idle" && status.currentFile !== undefined && status.currentFile !== "") {
    return { kind: "file", text: status.currentFile };
  }
  if (hasEarlierError(status)) return { kind: "previous-error", text: "Previous import failed" };
  return { kind: "activity", text: recentActivity };
}

export type ImportIcon = "spinner" | "warning" | "check";

export function importIcon(status: ImportStatus): ImportIcon {
  if (status.busy) return "spinner";
  if (status.phase === "failed" || status.failed > 0 || hasEarlierError(status)) return "warning";
  return "check";
}

/** The thin progress line: hidden, filled to a percentage, or indeterminate. */
export type ImportProgressLine =
  | { kind: "hidden" }
  | { kind: "determinate"; percent: number }
  | { kind: "indeterminate" };

export function importProgressLine(status: ImportStatus): ImportProgressLine {
  if (status.phase === "idle" || status.phase === "failed") return { kind: "hidden" };
  const percent = importProgressPercent(status);
  if (percent !== null) return { kind: "determinate", percent };
  return status.busy ? { kind: "indeterminate" } : { kind: "determinate", percent: 0 };
}

/**
 * The polite screen-reader line. Progress is announced in steps of 10 % so
 * that a reader is not flooded while files stream by.
 */
export function importAnnouncement(status: ImportStatus): string {
  const title = importTitle(status);
  if (status.phase === "failed") return status.error ? `${title} · ${status.error}` : title;
  if (status.phase === "complete") {
    const parts = [title];
    const detail = importDetail(status);
    if (detail !== "") parts.push(detail);
    let text = parts.join(" · ");
    if (hasEarlierError(status)) text += ` · Previous import failed: ${status.error}`;
    return text;
  }
  const percent = importProgressPercent(status);
  return percent === null ? title : `${title} · ${Math.floor(percent / 10) * 10}%`;
}
