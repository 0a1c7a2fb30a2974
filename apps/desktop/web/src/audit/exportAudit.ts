// The export buttons: build the file from the track list at the moment of the
// click and hand it to the webview; the shell's answer becomes a notice.

import type { AppContext } from "../app/context";
import { downloadFile } from "./download";
import { buildAuditFile, type AuditFormat } from "./exportFiles";

/** Does nothing with an empty library (the buttons are disabled then). */
export function exportAudit(
  ctx: AppContext,
  format: AuditFormat,
  epochMs: number = Date.now(),
  doc: Document = document,
): void {
  const tracks = ctx.store.get().tracks;
  if (tracks.length === 0) return;
  downloadFile(buildAuditFile(format, tracks, epochMs), (text) => ctx.notices.show(text), doc);
}
