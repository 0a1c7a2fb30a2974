// The single entry point for "import these files and folders", used by the
// file and folder dialogs, the keyboard shortcuts, native drops, the music
// roots and the demo fixtures. Requests go to the import queue; a DJ
// program's collection or playlist file opens the choice of its playlists.

import { isBatchBusy } from "../state/appState";
import type { AppContext } from "./context";
import { isCollectionFile, openDjCollection } from "./djSoftware";

/** The last component of a path, for either separator. */
export function lastPathComponent(path: string): string {
  const trimmed = path.replace(/[\\/]+$/, "");
  const index = Math.max(trimmed.lastIndexOf("/"), trimmed.lastIndexOf("\\"));
  return index >= 0 ? trimmed.slice(index + 1) : trimmed;
}

/** The non-blank path strings of a request, in the order given. */
export function wantedPaths(paths: readonly unknown[]): string[] {
  return paths.filter((path): path is string => typeof path === "string" && path.trim() !== "");
}

/**
 * Hands absolute paths (files and folders, in the order given) to the import
 * queue. Returns false when the request was refused: nothing to import, the
 * page was torn down, or a processing batch runs or is starting (imports are
 * silently refused then). The import's progress and outcome go to
 * `state.importStatus`.
 */
export function importPaths(ctx: AppContext, paths: readonly string[]): boolean {
  const wanted = wantedPaths(paths);
  if (wanted.length === 0 || !ctx.isActive()) return false;
  if (isBatchBusy(ctx.store.get())) return false;
  // A DJ program's collection or playlist file opens the choice of its playlists.
  const collections = wanted.filter(isCollectionFile);
  const audio = wanted.filter((path) => !isCollectionFile(path));
  if (collections[0] !== undefined) void openDjCollection(ctx, collections[0]);
  if (audio.length > 0) void ctx.drivers.imports.enqueue(audio);
  return true;
}
