// Small rules about tracks that the import, planning, batch and retry drivers
// share: what counts as a usable measurement, duplicate keys, placeholder
// sources for files that could not be read, and field-level updates.

import type {
  AnalysisResult,
  CompletedOutput,
  LibraryTrack,
  MetadataSummary,
  OutputVerification,
  ProbeFailure,
  ProcessingPlan,
  SourceFile,
  TrackStage,
} from "../client/types";
import { SILENT_TRACK_ERROR } from "./texts";

/** Warning codes of a measurement that produced no loudness value. */
const NO_MEASUREMENT_WARNINGS = ["INSUFFICIENT_AUDIO_DATA", "ALL_BLOCKS_BELOW_ABSOLUTE_GATE"];

function isFiniteNumber(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

/**
 * A measurement that cannot be planned: flagged silent or insufficient by the
 * analyser, carrying one of the two "no measurement" warning codes, or lacking
 * a finite integrated or DJ representative loudness (a damaged or foreign
 * record). The analyser sets the flag together with the codes; the other tests
 * only guard records that did not come straight from it.
 */
export function isSilentOrInsufficient(analysis: AnalysisResult): boolean {
  if (analysis.isSilentOrInsufficient === true) return true;
  const warnings = Array.isArray(analysis.warnings) ? analysis.warnings : [];
  if (warnings.some((code) => NO_MEASUREMENT_WARNINGS.includes(code))) return true;
  return !isFiniteNumber(analysis.integratedLufs) || !isFiniteNumber(analysis.representativeDjLufs);
}

/** The track carries a measurement that a plan can be made from. */
export function hasUsableAnalysis(
  track: LibraryTrack,
): track is LibraryTrack & { analysis: AnalysisResult } {
  return track.analysis !== undefined && !isSilentOrInsufficient(track.analysis);
}

export function isCompletedStage(stage: TrackStage): boolean {
  return stage === "Completed" || stage === "CompletedWithWarnings" || stage === "UpToDate";
}

/** Paths are the same library entry when equal ignoring case and separator style. */
export function duplicateKey(path: string): string {
  return path.toLowerCase().replace(/\\/g, "/");
}

/** Strips trailing "/" and "\\" characters. */
export function stripTrailingSeparators(path: string): string {
  return path.replace(/[\\/]+$/, "");
}

const AUDIO_EXTENSIONS = new Set(["wav", "aif", "aiff", "flac", "mp3", "m4a", "aac"]);

/** Lower-case extension of the last path component, or "" when it has none. */
export function fileExtension(path: string): string {
  const name = stripTrailingSeparators(path).split(/[\\/]/).pop() ?? "";
  const dot = name.lastIndexOf(".");
  return dot >= 0 ? name.slice(dot + 1).toLowerCase() : "";
}

export function isSupportedAudioPath(path: string): boolean {
  return AUDIO_EXTENSIONS.has(fileExtension(path));
}

/** Everything before the last separator ("" when there is none). */
export function parentFolder(path: string): string {
  const index = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return index >= 0 ? path.slice(0, index) : "";
}

/**
 * The folder an import request stands for: the path itself without trailing
 * separators, or the parent folder of an audio file. Null when that is too
 * short to be worth remembering (a drive letter or the file-system root).
 */
export function rootFolderFor(requested: string): string | null {
  let folder = stripTrailingSeparators(requested);
  if (isSupportedAudioPath(folder)) folder = parentFolder(folder);
  return folder.length > 2 ? folder : null;
}

/** Tags of a file that has none (or could not be read): every field absent, both flags false. */
export const EMPTY_METADATA: MetadataSummary = {
  title: null,
  artist: null,
  album: null,
  albumArtist: null,
  genre: null,
  year: null,
  trackNumber: null,
  totalTracks: null,
  discNumber: null,
  comment: null,
  key: null,
  bpm: null,
  hasCoverArt: false,
  artworkHash: null,
  hasExistingReplayGain: false,
};

/** The source record shown for a file that could not be read. */
export function placeholderSource(failure: ProbeFailure): SourceFile {
  const extension = fileExtension(failure.fileName) || fileExtension(failure.path);
  return {
    id: "",
    path: failure.path,
    fileName: failure.fileName,
    fileSizeBytes: 0,
    modifiedTimestampUtc: 0,
    fingerprint: "",
    container: extension === "" ? "unknown" : extension,
    codec: "unknown",
    durationSeconds: 0,
    sampleRate: 0,
    channels: 0,
    bitDepth: null,
    bitrateBps: null,
    metadataSummary: EMPTY_METADATA,
    cachedAnalysis: null,
  };
}

/** A placeholder source (size 0) stands for a file that was never read successfully. */
export function isPlaceholderSource(source: SourceFile): boolean {
  return source.fileSizeBytes === 0;
}

type OptionalTrackKey =
  | "analysis"
  | "plan"
  | "planRevision"
  | "error"
  | "importStep"
  | "progress"
  | "verification"
  | "completedOutput";

/** A copy of the track with the given changes; optional fields set to undefined are removed. */
export function patchTrack(
  track: LibraryTrack,
  changes: Partial<Omit<LibraryTrack, "id">>,
): LibraryTrack {
  const next: LibraryTrack = { ...track, ...changes };
  for (const key of Object.keys(changes) as (keyof LibraryTrack)[]) {
    if (next[key] === undefined) delete next[key as OptionalTrackKey];
  }
  return next;
}

/** The record of an output written (or found up to date) for `plan`, as its verification describes it. */
export function completedOutputOf(
  passId: string,
  plan: ProcessingPlan,
  verification: OutputVerification,
): CompletedOutput {
  return {
    passId,
    path: plan.destinationPath,
    fingerprint: verification.outputFingerprint,
    sourceFingerprint: verification.sourceFingerprint,
    targetLufs: plan.targetLufs,
    ceilingDbtp: plan.truePeakCeilingDbtp,
    mode: plan.mode,
  };
}

/**
 * A track whose analysis is silent or insufficient: it keeps the analysis, has no plan and
 * fails with the silent-track text.
 */
export function failAsSilent(track: LibraryTrack, analysis: AnalysisResult): LibraryTrack {
  return patchTrack(track, {
    analysis,
    plan: undefined,
    planRevision: undefined,
    stage: "Failed",
    error: SILENT_TRACK_ERROR,
    importStep: undefined,
  });
}
