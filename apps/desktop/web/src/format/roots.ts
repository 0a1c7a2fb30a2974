// Saved music roots as the explorer shows them: which library tracks count
// as "loaded from" a root, and the folder a track is shown in.

import type { LibraryTrack, SourceFile } from "../client/types";
import { duplicateKey, parentFolder, stripTrailingSeparators } from "../drivers/tracks";
import { displayPath } from "./paths";

// Track updates replace the track record but keep its source record, so the
// comparison form of a path is computed once per source while analysis
// streams in.
const pathKeys = new WeakMap<SourceFile, string>();

function pathKey(source: SourceFile): string {
  let key = pathKeys.get(source);
  if (key === undefined) {
    key = duplicateKey(source.path);
    pathKeys.set(source, key);
  }
  return key;
}

/**
 * Tracks loaded from a root: those whose path, ignoring case and separator
 * style, is inside the root folder (trailing separators of the root removed).
 * The same rule decides which tracks go when the root is removed, so the
 * count shows exactly what a removal would take; a root "/music/a" does not
 * count "/music/ab/x.wav".
 */
export function countTracksUnderRoot(tracks: readonly LibraryTrack[], root: string): number {
  const folder = duplicateKey(stripTrailingSeparators(root));
  if (folder === "") return 0;
  const inside = `${folder}/`;
  let count = 0;
  for (const track of tracks) {
    const key = pathKey(track.source);
    if (key === folder || key.startsWith(inside)) count += 1;
  }
  return count;
}

/** The highlighted root: the selected one while it is still saved, else the first. */
export function highlightedRoot(roots: readonly string[], selected: string | null): string | null {
  if (selected !== null && roots.includes(selected)) return selected;
  return roots[0] ?? null;
}

/** The folder column of a track: `label` is shown, `path` (the whole folder) is its tooltip. */
export interface TrackFolder {
  label: string;
  path: string;
}

const pathParts = (path: string) => path.split(/[\\/]+/).filter((part) => part !== "");

/**
 * The folder of a source file as the table shows it: its folder relative to the
 * saved music root it lies in (the deepest one, matched as the explorer's counts
 * match: ignoring case and separator style), the root's own name for a file at
 * the top of its root, else the name of the folder it is in.
 */
export function trackFolder(sourcePath: string, roots: readonly string[]): TrackFolder {
  const folder = parentFolder(sourcePath);
  const parts = pathParts(folder);
  let rootDepth = 0;
  for (const root of roots) {
    const rootParts = pathParts(root);
    if (rootParts.length <= rootDepth || rootParts.length > parts.length) continue;
    if (rootParts.every((part, i) => part.toLowerCase() === parts[i]!.toLowerCase())) rootDepth = rootParts.length;
  }
  const separator = folder.includes("\\") && !folder.includes("/") ? "\\" : "/";
  const label =
    rootDepth > 0 && rootDepth < parts.length ? parts.slice(rootDepth).join(separator) : (parts[parts.length - 1] ?? "");
  return { label, path: displayPath(folder) };
}
