// Records exchanged with the back end come from the command description
// (contract.json, generated into contract.ts); this file adds the page's own.
//
// Units: loudness in LUFS, sample peak in dBFS, true peak in dBTP, gains and
// differences in dB, durations in seconds, rates in Hz, bit rates in bits per
// second, timestamps in whole seconds since the Unix epoch (UTC).

import type {
  AnalysisResult,
  CompletedOutputDto,
  DjSource,
  OutputVerification,
  ProcessingMode,
  ProcessingPlan,
  ProcessingStage,
  SourceFile,
} from "./contract";

export * from "./contract";

/** Where a track being processed is, from its last progress message. */
export interface TrackProgress {
  stage: ProcessingStage;
  percent: number;
}

// ---- The page's own record of one track ----

export type TrackStage =
  | "Queued"
  | "Analyzing"
  | "Ready"
  | "Processing"
  | "Completed"
  | "CompletedWithWarnings"
  | "UpToDate"
  | "Failed"
  | "Cancelled";

export const TRACK_STAGES: readonly TrackStage[] = [
  "Queued",
  "Analyzing",
  "Ready",
  "Processing",
  "Completed",
  "CompletedWithWarnings",
  "UpToDate",
  "Failed",
  "Cancelled",
];

export type CompletedOutput = CompletedOutputDto;

/**
 * One entry of the track list, kept in import order; also the unit of the
 * saved library session. `id` is the file's path as the back end reported it.
 */
export interface LibraryTrack {
  id: string;
  source: SourceFile;
  analysis?: AnalysisResult;
  plan?: ProcessingPlan;
  /** Settings revision the plan was made for. */
  planRevision?: number;
  stage: TrackStage;
  selected: boolean;
  error?: string;
  /** Sub-step while the stage is "Analyzing"; never saved. */
  importStep?: "analysis" | "planning";
  /** Step and percentage while the stage is "Processing"; never saved. */
  progress?: TrackProgress;
  verification?: OutputVerification;
  completedOutput?: CompletedOutput;
  /**
   * The mode this track is planned with instead of the batch's ("limit these"
   * makes it "MatchTarget"); absent: the batch's. Saved with the session.
   */
  trackMode?: ProcessingMode;
  /** Where a track imported from DJ software came from (saved with the session). */
  djSource?: DjSource;
}
