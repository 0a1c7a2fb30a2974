// Hands an in-memory file to the webview as a download. The desktop shell
// turns the download into a file in the user's Downloads folder and then
// tells this window how it went; the page shows that as a notice.
//
// The object URL must stay valid until the shell has read it (the webview
// fetches it after the click returns), so it is released when the shell
// reports the outcome, or after REVOKE_FALLBACK_MS where no shell reports
// anything (a plain browser).

import { listenWindow } from "../client/bridge";
import { errorText } from "../client/transport";
import type { AuditFile } from "./exportFiles";

/** Window events the shell sends once a download was written or refused. */
export const DOWNLOAD_EVENTS = {
  /** Payload: { fileName: string, path: string } (absolute path of the written file). */
  finished: "lumetra://download-finished",
  /** Payload: { fileName: string, error: string }. */
  failed: "lumetra://download-failed",
} as const;

export const REVOKE_FALLBACK_MS = 60_000;

function field(payload: unknown, key: string): unknown {
  return typeof payload === "object" && payload !== null
    ? (payload as Record<string, unknown>)[key]
    : undefined;
}

function text(value: unknown): string | null {
  return typeof value === "string" && value !== "" ? value : null;
}

export function savedNotice(fileName: string, path: unknown): string {
  const where = text(path);
  return where === null ? `Saved ${fileName}` : `Saved ${fileName} to ${where}`;
}

export function failedNotice(fileName: string, error: unknown): string {
  return text(error) ?? `Could not save ${fileName}`;
}

/**
 * Starts the download of `file` through a temporary `<a download>` and
 * reports the shell's answer for this file name through `notify`. Runs on the
 * page's script thread; returns at once.
 */
export function downloadFile(
  file: AuditFile,
  notify: (text: string) => void,
  doc: Document = document,
): void {
  const url = URL.createObjectURL(new Blob([file.content], { type: file.mediaType }));
  let settled = false;
  let fallback: ReturnType<typeof setTimeout> | undefined;
  let unsubscribers: (() => void)[] = [];
  const settle = (notice: string | null) => {
    if (settled) return;
    settled = true;
    unsubscribers.forEach((unsubscribe) => unsubscribe());
    clearTimeout(fallback);
    URL.revokeObjectURL(url);
    if (notice !== null) notify(notice);
  };

  // Subscribed before the click, so that an answer delivered at once is heard.
  unsubscribers = [
    listenWindow(DOWNLOAD_EVENTS.finished, (payload: unknown) => {
      if (field(payload, "fileName") !== file.name) return;
      settle(savedNotice(file.name, field(payload, "path")));
    }),
    listenWindow(DOWNLOAD_EVENTS.failed, (payload: unknown) => {
      if (field(payload, "fileName") !== file.name) return;
      settle(failedNotice(file.name, field(payload, "error")));
    }),
  ];
  fallback = setTimeout(() => settle(null), REVOKE_FALLBACK_MS);

  const anchor = doc.createElement("a");
  anchor.href = url;
  anchor.download = file.name;
  anchor.rel = "noopener";
  anchor.style.display = "none";
  doc.body.appendChild(anchor);
  try {
    anchor.click();
  } catch (error) {
    settle(errorText(error));
  } finally {
    anchor.remove();
  }
}
