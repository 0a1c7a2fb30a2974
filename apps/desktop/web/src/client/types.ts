// Records exchanged with the back end, in their JSON form. Keys and nesting
// are the wire contract: the back end writes every key (absent optional values
// as null) and accepts missing or null optional keys on input.
//
// Units: loudness in LUFS, sample peak in dBFS, true peak in dBTP, gains and
// differences in dB, durations in seconds, rates in Hz, bit rates in bits per
// second, timestamps in whole seconds since the Unix epoch (UTC).

export type ProcessingMode = "PreserveDynamics" | "MatchTarget";

export type ProcessingPath =
  | "PcmRewrite"
  | "LosslessReencode"
  | "LossyFrameGain"
  | "LossyReencode";

export type VerificationStatus = "Passed" | "PassedWithWarnings" | "Failed";

export type CheckStatus = "Passed" | "PassedWithWarnings" | "Failed" | "NotChecked";

export interface MetadataSummary {
  title: string | null;
  artist: string | null;
  album: string | null;
  albumArtist: string | null;
  genre: string | null;
  year: number | null;
  trackNumber: number | null;
  totalTracks: number | null;
  discNumber: number | null;
  comment: string | null;
  key: string | null;
  bpm: number | null;
  hasCoverArt: boolean;
  /** May be missing on input; part of the page's artwork cache key. */
  artworkHash?: string | null;
  hasExistingReplayGain: boolean;
}

export interface AnalysisResult {
  schemaVersion: string;
  algorithmId: string;
  sourceFingerprint: string;
  analyzedTimestampUtc: number;
  integratedLufs: number | null;
  shortTermMaxLufs: number | null;
  shortTermPercentileLufs: number | null;
  representativeDjLufs: number | null;
  samplePeakDbfs: number | null;
  truePeakDbtp: number | null;
  isSilentOrInsufficient: boolean;
  warnings: string[];
  analyzerVersion: string;
}

export interface SourceFile {
  id: string;
  path: string;
  fileName: string;
  fileSizeBytes: number;
  modifiedTimestampUtc: number;
  fingerprint: string;
  container: string;
  codec: string;
  durationSeconds: number;
  sampleRate: number;
  channels: number;
  bitDepth: number | null;
  bitrateBps: number | null;
  metadataSummary: MetadataSummary;
  /** May be missing on input. */
  cachedAnalysis?: AnalysisResult | null;
}

export interface ProcessingPlan {
  sourceFileId: string;
  targetLufs: number;
  truePeakCeilingDbtp: number;
  mode: ProcessingMode;
  requestedGainDb: number;
  gainAchievableWithoutLimitingDb: number;
  appliedGainDb: number;
  shortfallDb: number;
  selectedPath: ProcessingPath;
  reEncodingRequired: boolean;
  destinationPath: string;
  predictedOutputTruePeakDbtp: number;
  warnings: string[];
  /** Lower-case "g": the one key that breaks the camelCase rule. */
  neutralizeReplaygain: boolean;
  allowFrameGain: boolean;
}

export type ProcessingMethod =
  | "PcmConstantGain"
  | "LosslessReencode"
  | "LosslessMp3FrameGain"
  | "LossyReencode"
  | "PcmGainWithTruePeakLimiter";

export interface OutputVerification {
  sourceFingerprint: string;
  outputFingerprint: string;
  actualProcessingMethod: ProcessingMethod | string;
  outputIntegratedLufs: number | null;
  outputRepresentativeDjLufs: number | null;
  outputSamplePeakDbfs: number | null;
  outputTruePeakDbtp: number | null;
  outputFineTruePeakDbtp?: number | null;
  targetDifferenceDb: number | null;
  peakCeilingCompliant: boolean;
  metadataVerified: boolean;
  sampleDurationSource: number;
  sampleDurationOutput: number;
  sampleAlignmentMatch: boolean;
  outputDecodable: CheckStatus;
  frameCountMatch: CheckStatus;
  metadataPreservation: CheckStatus;
  timingAlignment: CheckStatus;
  truePeakCompliant: CheckStatus;
  targetDeviationCompliant: CheckStatus;
  verificationStatus: VerificationStatus;
  warnings: string[];
  engineVersion: string;
}

// ---- Transfer records of the desktop commands ----

export interface ImportProgress {
  requestId: string;
  phase: "scanning" | "reading";
  completed: number;
  total: number | null;
  currentFile: string | null;
}

/** The step of one track's processing that a progress message names. */
export type ProcessingStage = "writing" | "decoding" | "verifying";

/**
 * One progress message of `start_processing_track`, over its `onProgress`
 * channel: writing (or, for an MP3 frame gain, decoding the source) is the
 * first half of the track, verifying the second; `percent` (0 to 100, of the
 * whole track) never goes back within one call.
 */
export interface ProcessingProgress {
  jobId: string | null;
  sourcePath: string;
  stage: ProcessingStage;
  percent: number;
}

/** Where a track being processed is, from its last progress message. */
export interface TrackProgress {
  stage: ProcessingStage;
  percent: number;
}

export interface ProbeFailure {
  path: string;
  fileName: string;
  error: string;
}

export interface DiscoveredBatch {
  succeeded: SourceFile[];
  failures: ProbeFailure[];
}

export interface EncoderAvailability {
  ffmpegAvailable: boolean;
  ffmpegPath: string | null;
  nativeFormats: string[];
  ffmpegFormats: string[];
}

export interface CompletedOutputDto {
  passId: string;
  path: string;
  fingerprint: string;
  sourceFingerprint: string;
  targetLufs: number;
  ceilingDbtp: number;
  mode: ProcessingMode;
}

export interface TrackItemDto {
  id: string;
  source: SourceFile;
  analysis: AnalysisResult | null;
  plan: ProcessingPlan | null;
  planRevision: number | null;
  verification: OutputVerification | null;
  stage: string;
  error: string | null;
  selected: boolean;
  completedOutput: CompletedOutputDto | null;
}

/** Waveform overview: per-bin [min, max] pairs per channel, full scale ±1. */
export interface Envelope {
  schemaVersion: number;
  fingerprint: string;
  sampleRate: number;
  channels: number;
  decodedFrames: number;
  framesPerBin: number;
  bins: [number, number][][];
}

/** "data:image/...;base64,..." or null when the file carries no picture. */
export type ArtworkResult = string | null;

/** Status names understood by `set_taskbar_progress`; anything else clears the status. */
export type TaskbarStatus = "None" | "Normal" | "Paused" | "Error";

// ---- The page's own record of one track ----

/** Where outputs go inside the destination folder. */
export type DestinationLayout = "Flat" | "KeepFolderStructure";

/** What a planned destination already holds (see `classify_existing_outputs`). */
export type ExistingOutputState = "None" | "UpToDate" | "Outdated" | "Foreign";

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
}
