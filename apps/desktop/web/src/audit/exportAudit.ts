// The export buttons: ask where with the platform's save dialog (in the destination folder,
// under a name with the date and time), build the file from the track list at that moment
// and have the back end write it there; the outcome becomes a notice.

import type { AppContext } from "../app/context";
import { lastPathComponent } from "../app/importPaths";
import { errorText } from "../client/transport";
import { parentFolder } from "../drivers/tracks";
import { auditFileName, buildAuditFile, type AuditFormat } from "./exportFiles";

const DIALOG: Record<AuditFormat, { title: string; filterName: string }> = {
  json: { title: "Export JSON Audit", filterName: "JSON audit (*.json)" },
  csv: { title: "Export CSV Audit", filterName: "CSV audit (*.csv)" },
};

/** Does nothing with an empty library (the buttons are disabled then) or a cancelled dialog. */
export async function exportAudit(
  ctx: AppContext,
  format: AuditFormat,
  now: Date = new Date(),
): Promise<void> {
  if (ctx.store.get().tracks.length === 0) return;
  const { destinationDir } = ctx.store.get();
  let path: string | null;
  try {
    path = await ctx.api.pickFileDialog({
      ...DIALOG[format],
      save: true,
      suggestedName: auditFileName(format, now),
      initialDir: destinationDir.trim() === "" ? null : destinationDir,
      extensions: [format],
    });
  } catch (error) {
    ctx.notices.show(`Could not choose where to export: ${errorText(error)}`);
    return;
  }
  if (path === null || path === "" || !ctx.isActive()) return;
  // The tracks of the moment the place was chosen.
  const file = buildAuditFile(format, ctx.store.get().tracks, now);
  try {
    await ctx.api.saveTextFile(path, file.content);
  } catch (error) {
    ctx.notices.show(`Could not save ${lastPathComponent(path)}: ${errorText(error)}`);
    return;
  }
  if (ctx.isActive()) ctx.notices.show(`Saved ${lastPathComponent(path)} to ${(parentFolder(path) || "/")}`);
}
