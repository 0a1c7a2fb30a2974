// Selecting (inspecting) a track and the checkbox range rules of the table.

import type { AppContext } from "../../app/context";
import type { LibraryTrack } from "../../client/types";

/**
 * Shows a track in the inspector and the waveform lane. Allowed while
 * processing runs; the waveform track stays when the inspector later closes.
 */
export function selectTrack(ctx: AppContext, trackId: string): void {
  ctx.store.set({ selectedTrackId: trackId, waveformTrackId: trackId });
}

/**
 * The ids a Shift+click on `clickedId` sets: every displayed row between the
 * earlier clicked checkbox (the anchor) and this one, both included, in
 * display order. Null when there is no anchor or it is no longer displayed;
 * the click is then a plain toggle.
 */
export function shiftRange(
  displayedIds: readonly string[],
  anchorId: string | null,
  clickedId: string,
): readonly string[] | null {
  if (anchorId === null) return null;
  const from = displayedIds.indexOf(anchorId);
  const to = displayedIds.indexOf(clickedId);
  if (from < 0 || to < 0) return null;
  return displayedIds.slice(Math.min(from, to), Math.max(from, to) + 1);
}

/** The select-all toggle: unchecks all when all are checked, else checks all. */
export function selectAllValue(tracks: readonly LibraryTrack[]): boolean {
  return !(tracks.length > 0 && tracks.every((track) => track.selected));
}
