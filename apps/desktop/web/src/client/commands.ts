// One typed wrapper per back-end command. Argument keys are the wire keys;
// optional arguments left undefined are not sent at all (the back end treats a
// missing key like null).

import type { ChannelRef } from "./bridge";
import { invoke as defaultInvoke, type Invoke } from "./transport";
import type {
  AnalysisResult,
  ArtworkResult,
  DestinationLayout,
  DiscoveredBatch,
  EncoderAvailability,
  Envelope,
  ExistingOutputState,
  ImportProgress,
  OutputVerification,
  ProcessingMode,
  ProcessingPlan,
  ProcessingProgress,
  SourceFile,
  TaskbarStatus,
  TrackItemDto,
} from "./types";

export const COMMAND_NAMES = [
  "probe_file",
  "analyze_track",
  "generate_processing_plan",
  "discover_files",
  "discover_files_stream",
  "resolve_demo_fixtures",
  "pick_files_dialog",
  "pick_folder_dialog",
  "open_folder_in_explorer",
  "get_default_output_dir",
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
] as const;

export type CommandName = (typeof COMMAND_NAMES)[number];

export interface GeneratePlanArgs {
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

export interface DiscoverFilesArgs {
  paths: string[];
  recursive: boolean;
  /** Without one, no progress is reported. */
  requestId?: string;
}

export interface DiscoverFilesStreamArgs extends DiscoverFilesArgs {
  onProgress: ChannelRef<ImportProgress>;
}

export interface StartProcessingArgs {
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

/** One source's place in the destination, or why it has none. */
export type PlannedOutputPath = { destinationPath: string } | { error: string };

export interface ExistingOutputItem {
  plan: ProcessingPlan;
  sourcePath: string;
}

/** What is at a planned destination; "verification" comes with "UpToDate". */
export interface ExistingOutputAnswer {
  state: ExistingOutputState;
  verification?: OutputVerification;
  error?: string;
}

export interface GetWaveformArgs {
  path: string;
  /** The 64-character lower-case fingerprint the page holds for the file. */
  fingerprint: string;
  requestId: string;
}

export function createApi(invoke: Invoke = defaultInvoke) {
  return {
    probeFile: (path: string) => invoke<SourceFile>("probe_file", { path }),

    analyzeTrack: (path: string) => invoke<AnalysisResult>("analyze_track", { path }),

    generateProcessingPlan: (args: GeneratePlanArgs) =>
      invoke<ProcessingPlan>("generate_processing_plan", {
        sourceFile: args.sourceFile,
        analysis: args.analysis,
        targetLufs: args.targetLufs,
        ceilingDbtp: args.ceilingDbtp,
        mode: args.mode,
        destinationDir: args.destinationDir,
        allowFrameGain: args.allowFrameGain,
        neutralizeReplayGain: args.neutralizeReplayGain,
      }),

    planOutputPaths: (args: PlanOutputPathsArgs) =>
      invoke<PlannedOutputPath[]>("plan_output_paths", {
        sourcePaths: args.sourcePaths,
        destinationDir: args.destinationDir,
        layout: args.layout,
        musicRoots: args.musicRoots,
      }),

    classifyExistingOutputs: (items: ExistingOutputItem[]) =>
      invoke<ExistingOutputAnswer[]>("classify_existing_outputs", { items }),

    /** Progress goes out as "lumetra://import-progress" events. */
    discoverFiles: (args: DiscoverFilesArgs) =>
      invoke<DiscoveredBatch>("discover_files", {
        paths: args.paths,
        recursive: args.recursive,
        requestId: args.requestId,
      }),

    /** Progress goes to the channel; its messages all arrive before the answer. */
    discoverFilesStream: (args: DiscoverFilesStreamArgs) =>
      invoke<DiscoveredBatch>("discover_files_stream", {
        paths: args.paths,
        recursive: args.recursive,
        requestId: args.requestId,
        onProgress: args.onProgress,
      }),

    resolveDemoFixtures: () => invoke<string[]>("resolve_demo_fixtures"),

    /** Chosen file paths; empty when the dialog was cancelled. */
    pickFilesDialog: () => invoke<string[]>("pick_files_dialog"),

    /** Chosen folder; null when the dialog was cancelled. */
    pickFolderDialog: (initialDir?: string | null) =>
      invoke<string | null>("pick_folder_dialog", { initialDir }),

    openFolderInExplorer: (folderPath: string, createIfMissing?: boolean) =>
      invoke<null>("open_folder_in_explorer", { folderPath, createIfMissing }),

    getDefaultOutputDir: () => invoke<string>("get_default_output_dir"),

    /** What start-up has to tell the user; each text is answered only once. */
    takeStartupNotices: () => invoke<string[]>("take_startup_notices"),

    checkEncoderAvailability: () => invoke<EncoderAvailability>("check_encoder_availability"),

    getSavedLibrarySession: () => invoke<TrackItemDto[]>("get_saved_library_session"),

    saveLibrarySession: (tracks: TrackItemDto[]) => invoke<null>("save_library_session", { tracks }),

    clearLibrarySession: () => invoke<null>("clear_library_session"),

    removeLibraryTrack: (trackId: string) => invoke<null>("remove_library_track", { trackId }),

    startJobSession: (jobId: string) => invoke<null>("start_job_session", { jobId }),

    endJobSession: () => invoke<null>("end_job_session"),

    startProcessingTrack: (args: StartProcessingArgs) =>
      invoke<OutputVerification>("start_processing_track", {
        plan: args.plan,
        sourcePath: args.sourcePath,
        jobId: args.jobId,
        replaceOutdated: args.replaceOutdated,
        onProgress: args.onProgress,
      }),

    cancelProcessing: () => invoke<null>("cancel_processing"),

    resetCancelFlag: () => invoke<null>("reset_cancel_flag"),

    cancelAnalysis: () => invoke<null>("cancel_analysis"),

    resetCancelAnalysisFlag: () => invoke<null>("reset_cancel_analysis_flag"),

    /** `progress` 0 to 100; absent leaves the value unset. */
    setTaskbarProgress: (progress?: number | null, status?: TaskbarStatus | null) =>
      invoke<null>("set_taskbar_progress", { progress, status }),

    getWaveform: (args: GetWaveformArgs) =>
      invoke<Envelope>("get_waveform", {
        path: args.path,
        fingerprint: args.fingerprint,
        requestId: args.requestId,
      }),

    cancelWaveform: (requestId: string) => invoke<null>("cancel_waveform", { requestId }),

    getTrackArtwork: (path: string) => invoke<ArtworkResult>("get_track_artwork", { path }),
  };
}

export type Api = ReturnType<typeof createApi>;

/** The commands over the page's real transport (shell bridge or simulation). */
export const api: Api = createApi();
