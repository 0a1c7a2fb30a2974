// The single entry point for "import these files and folders", used by the
// file and folder dialogs, the keyboard shortcuts and native drops. The import
// queue plugs in here; until it does, a request is only acknowledged on the
// recent-activity line.

import { isBatchBusy } from "../state/appState";
import type { AppContext } from "./context";

/** The last component of a path, for either separator. */
export function lastPathComponent(path: string): string {
  const trimmed = path.replace(/[\\/]+$/, "");
  const index = Math.max(trimmed.lastIndexOf("/"), trimmed.lastIndexOf("\\"));
  return index >= 0 ? trimmed.slice(index + 1) : trimmed;
}

/**
 * Hands absolute paths (files and folders, in the order given) to the import.
 * Returns false when the request was refused: nothing to import, or a
 * processing batch runs or is starting (imports are silently refused then).
 */
export function importPaths(ctx: AppContext, paths: readonly string[]): boolean {
  const wanted = paths.filter((path) => typeof path === "string" && path.trim() !== "");
  if (wanted.length === 0) return false;
  if (isBatchBusy(ctx.store.get())) return false;
  const what = wanted.length === 1 ? lastPathComponent(wanted[0]!) : `${wanted.length} items`;
  ctx.store.set({ recentActivity: `Import requested: ${what}` });
  return true;
}
