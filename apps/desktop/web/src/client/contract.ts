// Generated from contract.json by `npm run contract` (contractSource.ts): do not edit.
// Records exchanged with the back end in their JSON form, and every command's
// arguments and answer. The back end writes every key (absent optional values
// as null) and accepts missing or null optional keys on input.

import type { ChannelRef } from "./bridge";

// ---- Records ----

export type ProcessingMode = "PreserveDynamics" | "MatchTarget";

export type ProcessingPath = "PcmRewrite" | "LosslessReencode" | "LossyFrameGain" | "LossyReencode";

export type VerificationStatus = "Passed" | "PassedWithWarnings" | "Failed";

export type CheckStatus = "Passed" | "PassedWithWarnings" | "Failed" | "NotChecked";

export type ProcessingMethod = "PcmConstantGain" | "LosslessReencode" | "LosslessMp3FrameGain" | "LosslessAacFrameGain" | "LossyReencode" | "PcmGainWithTruePeakLimiter";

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
  /** The gain that takes the measured true peak to the ceiling: the most gain the track takes without the limiter. Missing in plans made before it was recorded. */
  headroomDb?: number | null;
}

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
  /** Passes of the true-peak limiter over the source; null when it did not run. */
  limiterPasses?: number | null;
  peakCeilingCompliant: boolean;
  metadataVerified: boolean;
  sampleDurationSource: number;
  sampleDurationOutput: number;
  sampleAlignmentMatch: boolean;
  alignmentOffsetFrames?: number | null;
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

export interface ImportProgress {
  requestId: string;
  phase: "scanning" | "reading";
  completed: number;
  total: number | null;
  currentFile: string | null;
}

/** The step of one track's processing that a progress message names. */
export type ProcessingStage = "writing" | "decoding" | "verifying";

/** One progress message of `start_processing_track`, over its `onProgress` channel: writing (or, for an MP3 frame gain, decoding the source) is the first half of the track, verifying the second; `percent` (0 to 100, of the whole track) never goes back within one call. */
export interface ProcessingProgress {
  jobId: string | null;
  sourcePath: string;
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
  /** The mode this track is planned with instead of the batch's ("limit these" makes it MatchTarget); missing or null: the batch's. */
  trackMode?: ProcessingMode | null;
  /** Where a track imported from DJ software came from; missing or null for others. */
  djSource?: DjSource | null;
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

/** Where outputs go inside the destination folder. */
export type DestinationLayout = "Flat" | "KeepFolderStructure";

/** What a planned destination already holds (see `classify_existing_outputs`). */
export type ExistingOutputState = "None" | "UpToDate" | "Outdated" | "Foreign";

/** One source's place in the destination, or why it has none. */
export type PlannedOutputPath = {
  destinationPath: string;
} | {
  error: string;
};

export interface ExistingOutputItem {
  plan: ProcessingPlan;
  sourcePath: string;
}

/** One checked track of the batch: the page's id for it and its current plan. */
export interface BatchLevelItem {
  id: string;
  plan: ProcessingPlan;
}

/** What the batch does at its settings, and its common level: the loudest target every PreserveDynamics track reaches without the limiter (the smallest reference loudness + headroom), rounded down to 0.1 LU so that the value shown is still reached by every track. Loudness in LUFS, shortfall in dB. */
export interface BatchLevelSummary {
  trackCount: number;
  /** Tracks in MatchTarget mode: the limiter brings them to their target; they do not count for the common level. */
  limitedCount: number;
  /** PreserveDynamics tracks short of their target by at most 0.05 dB. */
  reachingCount: number;
  /** PreserveDynamics tracks short of their target by more. */
  shortCount: number;
  /** 0 when none falls short. */
  largestShortfallDb: number;
  /** PreserveDynamics tracks whose true peak is over the ceiling: they come out quieter than their source although their target asked for more. */
  turnedDownCount: number;
  /** Null without a PreserveDynamics track. */
  commonLevelLufs: number | null;
  /** Ids of the tracks that hold the common level down (their loudest target within 0.5 LU of the lowest), lowest first. */
  heldDownBy: string[];
  /** The common level once those tracks are limited; null when no other PreserveDynamics track is left. */
  liftedLevelLufs: number | null;
}

/** What is at a planned destination; "verification" comes with "UpToDate". */
export interface ExistingOutputAnswer {
  state: ExistingOutputState;
  verification?: OutputVerification;
  error?: string;
}

export interface DjSource {
  collectionFile: string;
  /** "Folder/Playlist" names; empty: the track came from the whole collection. */
  playlists: string[];
}

export type DjExportFormat = "rekordbox" | "traktor" | "m3u8" | "serato";

export interface DjPlaylistNode {
  name: string;
  folder: boolean;
  /** Indices into the collection's tracks. */
  tracks: number[];
  children: DjPlaylistNode[];
}

export interface DjCollectionTrack {
  location: string;
  /** The file on this machine; null for a place that is not (a Windows drive). */
  path: string | null;
  exists: boolean;
  artist: string;
  title: string;
}

export interface DjCollection {
  kind: DjExportFormat;
  path: string;
  tracks: DjCollectionTrack[];
  playlists: DjPlaylistNode[];
}

export interface DjExportTrack {
  source: SourceFile;
  outputPath: string;
  verification: OutputVerification;
  collectionFile?: string | null;
  /** "Folder/Playlist" names; empty: the track came from the whole collection. */
  playlists?: string[];
}

export interface DjExportOutcome {
  written: string[];
  warnings: string[];
}

// ---- Arguments of each command ----

export interface ProbeFileArgs {
  path: string;
}

export interface AnalyzeTrackArgs {
  path: string;
}

export interface GenerateProcessingPlanArgs {
  sourceFile: SourceFile;
  analysis: AnalysisResult;
  targetLufs: number;
  ceilingDbtp: number;
  mode: ProcessingMode;
  destinationDir: string;
  /** Absent means true. */
  allowFrameGain?: boolean;
  /** Absent means true. Note the capital "G" here, unlike inside a plan. */
  neutralizeReplayGain?: boolean;
}

export interface SummarizeBatchLevelArgs {
  tracks: BatchLevelItem[];
}

export interface DiscoverFilesArgs {
  paths: string[];
  recursive: boolean;
  /** Without one, no progress is reported. */
  requestId?: string;
}

export interface DiscoverFilesStreamArgs {
  paths: string[];
  recursive: boolean;
  /** Without one, no progress is reported. */
  requestId?: string;
  onProgress: ChannelRef<ImportProgress>;
}

export type ResolveDemoFixturesArgs = Record<string, never>;

export type PickFilesDialogArgs = Record<string, never>;

export interface PickFolderDialogArgs {
  initialDir?: string | null;
}

export interface PickFileDialogArgs {
  title: string;
  save?: boolean;
  suggestedName?: string;
  initialDir?: string | null;
  filterName?: string;
  /** Lower-case letters and digits without the dot ("xml"), matched in any case; empty: every file. */
  extensions: string[];
}

export interface SaveTextFileArgs {
  /** Absolute path. */
  path: string;
  text: string;
}

export interface OpenFolderInExplorerArgs {
  folderPath: string;
  createIfMissing?: boolean;
}

export type GetDefaultOutputDirArgs = Record<string, never>;

export type GetCoreCountArgs = Record<string, never>;

export type TakeStartupNoticesArgs = Record<string, never>;

export type CheckEncoderAvailabilityArgs = Record<string, never>;

export type GetSavedLibrarySessionArgs = Record<string, never>;

export interface SaveLibrarySessionArgs {
  tracks: TrackItemDto[];
}

export type ClearLibrarySessionArgs = Record<string, never>;

export interface RemoveLibraryTrackArgs {
  trackId: string;
}

export interface StartJobSessionArgs {
  jobId: string;
}

export type EndJobSessionArgs = Record<string, never>;

export interface StartProcessingTrackArgs {
  plan: ProcessingPlan;
  sourcePath: string;
  jobId?: string;
  /** Replace this source's own output made with other settings; absent means false. */
  replaceOutdated?: boolean;
  /** Where the track's progress messages go; absent: none are sent. */
  onProgress?: ChannelRef<ProcessingProgress>;
}

export interface PlanOutputPathsArgs {
  sourcePaths: string[];
  destinationDir: string;
  layout: DestinationLayout;
  musicRoots: string[];
}

export interface ClassifyExistingOutputsArgs {
  items: ExistingOutputItem[];
}

export type CancelProcessingArgs = Record<string, never>;

export type ResetCancelFlagArgs = Record<string, never>;

export type CancelAnalysisArgs = Record<string, never>;

export type ResetCancelAnalysisFlagArgs = Record<string, never>;

export interface SetTaskbarProgressArgs {
  /** 0 to 100; absent leaves the value unset. */
  progress?: number | null;
  status?: TaskbarStatus | null;
}

export interface GetWaveformArgs {
  path: string;
  /** The 64-character lower-case fingerprint the page holds for the file. */
  fingerprint: string;
  requestId: string;
}

export interface CancelWaveformArgs {
  requestId: string;
}

export interface GetTrackArtworkArgs {
  path: string;
}

export interface ReadDjCollectionArgs {
  path: string;
}

export interface ExportForDjSoftwareArgs {
  format: DjExportFormat;
  destination: string;
  targetLufs: number;
  musicRoots: string[];
  tracks: DjExportTrack[];
}

// ---- The commands ----

/** Each command's argument record and answer. */
export interface Commands {
  probe_file: { args: ProbeFileArgs; answer: SourceFile };
  analyze_track: { args: AnalyzeTrackArgs; answer: AnalysisResult };
  generate_processing_plan: { args: GenerateProcessingPlanArgs; answer: ProcessingPlan };
  /** The batch's figures before it is processed and its common level, from the plans of its checked tracks. A PreserveDynamics plan without headroomDb is refused: plan the track again. */
  summarize_batch_level: { args: SummarizeBatchLevelArgs; answer: BatchLevelSummary };
  /** Progress goes out as "lumetra://import-progress" events. */
  discover_files: { args: DiscoverFilesArgs; answer: DiscoveredBatch };
  /** Progress goes to the channel; its messages all arrive before the answer. */
  discover_files_stream: { args: DiscoverFilesStreamArgs; answer: DiscoveredBatch };
  resolve_demo_fixtures: { args: ResolveDemoFixturesArgs; answer: string[] };
  /** Chosen file paths; empty when the dialog was cancelled. */
  pick_files_dialog: { args: PickFilesDialogArgs; answer: string[] };
  /** Chosen folder; null when the dialog was cancelled. */
  pick_folder_dialog: { args: PickFolderDialogArgs; answer: string | null };
  /** One file to open, or with save a place to save to (the dialog asks before replacing a file); null when the dialog was cancelled. */
  pick_file_dialog: { args: PickFileDialogArgs; answer: string | null };
  /** Writes the text as the file (a place the save dialog answered): through a temporary file renamed over it, so the file is never half written. */
  save_text_file: { args: SaveTextFileArgs; answer: null };
  open_folder_in_explorer: { args: OpenFolderInExplorerArgs; answer: null };
  get_default_output_dir: { args: GetDefaultOutputDirArgs; answer: string };
  /** The machine's processor cores (at least 1): the most workers the worker setting offers. */
  get_core_count: { args: GetCoreCountArgs; answer: number };
  /** What start-up has to tell the user; each text is answered only once. */
  take_startup_notices: { args: TakeStartupNoticesArgs; answer: string[] };
  check_encoder_availability: { args: CheckEncoderAvailabilityArgs; answer: EncoderAvailability };
  get_saved_library_session: { args: GetSavedLibrarySessionArgs; answer: TrackItemDto[] };
  save_library_session: { args: SaveLibrarySessionArgs; answer: null };
  clear_library_session: { args: ClearLibrarySessionArgs; answer: null };
  remove_library_track: { args: RemoveLibraryTrackArgs; answer: null };
  start_job_session: { args: StartJobSessionArgs; answer: null };
  end_job_session: { args: EndJobSessionArgs; answer: null };
  /** The output it wrote (the plan's destination) becomes playable. */
  start_processing_track: { args: StartProcessingTrackArgs; answer: OutputVerification };
  plan_output_paths: { args: PlanOutputPathsArgs; answer: PlannedOutputPath[] };
  classify_existing_outputs: { args: ClassifyExistingOutputsArgs; answer: ExistingOutputAnswer[] };
  cancel_processing: { args: CancelProcessingArgs; answer: null };
  reset_cancel_flag: { args: ResetCancelFlagArgs; answer: null };
  cancel_analysis: { args: CancelAnalysisArgs; answer: null };
  reset_cancel_analysis_flag: { args: ResetCancelAnalysisFlagArgs; answer: null };
  set_taskbar_progress: { args: SetTaskbarProgressArgs; answer: null };
  get_waveform: { args: GetWaveformArgs; answer: Envelope };
  cancel_waveform: { args: CancelWaveformArgs; answer: null };
  get_track_artwork: { args: GetTrackArtworkArgs; answer: ArtworkResult };
  /** A DJ program's collection or playlist file (rekordbox XML, Traktor NML, M3U/M3U8, Serato crate), for the import's choice of playlists. The file is only read. */
  read_dj_collection: { args: ReadDjCollectionArgs; answer: DjCollection };
  /** Writes a file (rekordbox, traktor: destination is the file) or files (m3u8, serato: destination is their folder) that point the DJ program at the processed copies, with the source entries' cues, loops and beat grids and the playlists the tracks came from. */
  export_for_dj_software: { args: ExportForDjSoftwareArgs; answer: DjExportOutcome };
}

export type CommandName = keyof Commands;

export const COMMAND_NAMES = [
  "probe_file",
  "analyze_track",
  "generate_processing_plan",
  "summarize_batch_level",
  "discover_files",
  "discover_files_stream",
  "resolve_demo_fixtures",
  "pick_files_dialog",
  "pick_folder_dialog",
  "pick_file_dialog",
  "save_text_file",
  "open_folder_in_explorer",
  "get_default_output_dir",
  "get_core_count",
  "take_startup_notices",
  "check_encoder_availability",
  "get_saved_library_session",
  "save_library_session",
  "clear_library_session",
  "remove_library_track",
  "start_job_session",
  "end_job_session",
  "start_processing_track",
  "plan_output_paths",
  "classify_existing_outputs",
  "cancel_processing",
  "reset_cancel_flag",
  "cancel_analysis",
  "reset_cancel_analysis_flag",
  "set_taskbar_progress",
  "get_waveform",
  "cancel_waveform",
  "get_track_artwork",
  "read_dj_collection",
  "export_for_dj_software",
] as const satisfies readonly CommandName[];

/** Synchronous commands run on the back end's event thread; asynchronous ones on its workers. */
export const COMMAND_MODES: Readonly<Record<CommandName, "sync" | "async">> = {
  probe_file: "async",
  analyze_track: "async",
  generate_processing_plan: "sync",
  summarize_batch_level: "sync",
  discover_files: "async",
  discover_files_stream: "async",
  resolve_demo_fixtures: "sync",
  pick_files_dialog: "async",
  pick_folder_dialog: "async",
  pick_file_dialog: "async",
  save_text_file: "async",
  open_folder_in_explorer: "sync",
  get_default_output_dir: "sync",
  get_core_count: "sync",
  take_startup_notices: "sync",
  check_encoder_availability: "sync",
  get_saved_library_session: "async",
  save_library_session: "async",
  clear_library_session: "sync",
  remove_library_track: "sync",
  start_job_session: "sync",
  end_job_session: "sync",
  start_processing_track: "async",
  plan_output_paths: "sync",
  classify_existing_outputs: "async",
  cancel_processing: "sync",
  reset_cancel_flag: "sync",
  cancel_analysis: "sync",
  reset_cancel_analysis_flag: "sync",
  set_taskbar_progress: "sync",
  get_waveform: "async",
  cancel_waveform: "sync",
  get_track_artwork: "async",
  read_dj_collection: "async",
  export_for_dj_software: "async",
};
