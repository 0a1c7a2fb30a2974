// Saved music roots as the explorer shows them: which library tracks count
// as "loaded from" a root.

import type { LibraryTrack, SourceFile } from "../client/types";
import { duplicateKey, stripTrailingSeparators } from "../drivers/tracks";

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
