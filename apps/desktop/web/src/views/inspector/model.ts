// What the inline lane shows, decided from the track and the page's state:
// which track, which file, and why it makes no request right now. Pure, so
// that the rules are tested without rendering.

import { lastPathComponent } from "../../app/importPaths";
import type { LibraryTrack } from "../../client/types";
import { trackIndex, type AppState } from "../../state/appState";
import type { WaveformFile } from "../../waveform/requests";
import type { LaneMode } from "./texts";

/** The track of an id in the current list, or undefined once it is gone. */
export function trackById(state: Pick<AppState, "tracks">, id: string | null): LibraryTrack | undefined {
  if (id === null) return undefined;
  const position = trackIndex(state.tracks).get(id);
  return position === undefined ? undefined : state.tracks[position];
}

/** A track whose source can be previewed: it has a fingerprint and at least one channel. */
export function hasWaveformSource(track: LibraryTrack): boolean {
  return track.source.fingerprint !== "" && track.source.channels >= 1;
}

/**
 * The lane's track: the waveform track (the most recently selected one) when
 * it can be previewed, else the first track of the library that can; none
 * when no track can.
 */
export function waveformLaneTrack(
  state: Pick<AppState, "tracks" | "waveformTrackId">,
): LibraryTrack | undefined {
  const chosen = trackById(state, state.waveformTrackId);
  if (chosen !== undefined && hasWaveformSource(chosen)) return chosen;
  return state.tracks.find(hasWaveformSource);
}

/** After needs a completed output; without one the lane shows Before whatever was chosen. */
export function effectiveLaneMode(track: LibraryTrack, wanted: LaneMode): LaneMode {
  return wanted === "after" && track.completedOutput !== undefined ? "after" : "before";
}

/** The file the lane previews: the source, or in After mode the completed output. */
export function laneFile(track: LibraryTrack, mode: LaneMode): WaveformFile | null {
  if (mode === "before") return { path: track.source.path, fingerprint: track.source.fingerprint };
  const output = track.completedOutput;
  if (output === undefined || output.path === "" || output.fingerprint === "") return null;
  return { path: output.path, fingerprint: output.fingerprint };
}

/** The name shown in the lane's header for the file of a mode. */
export function laneFileName(track: LibraryTrack, mode: LaneMode): string {
  const output = track.completedOutput;
  if (mode === "after" && output !== undefined) return lastPathComponent(output.path);
  return track.source.fileName;
}

/** The completed output was made from another version of the source file. */
export function outputFromOtherSource(track: LibraryTrack): boolean {
  const output = track.completedOutput;
  return output !== undefined && output.sourceFingerprint !== track.source.fingerprint;
}

/**
 * Why the lane makes no request now, in order of precedence:
 * - "otherSource": After mode with an output of another source (no lane at all);
 * - "paused": processing runs (or is starting) or the comparison dialog is open;
 * - "afterAnalysis": Before mode while the track is queued or being analysed;
 * - "noFile": nothing to preview.
 * Null when the lane may ask for its file.
 */
export type LaneBlock = "otherSource" | "paused" | "afterAnalysis" | "noFile";

export function laneBlock(
  track: LibraryTrack,
  mode: LaneMode,
  conditions: { processing: boolean; comparing: boolean },
): LaneBlock | null {
  if (mode === "after" && outputFromOtherSource(track)) return "otherSource";
  if (conditions.processing || conditions.comparing) return "paused";
  if (mode === "before" && (track.stage === "Queued" || track.stage === "Analyzing")) return "afterAnalysis";
  if (laneFile(track, mode) === null) return "noFile";
  return null;
}
