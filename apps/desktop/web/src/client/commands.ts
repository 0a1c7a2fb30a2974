// The page's calls of the back end: `call` reaches any command by name, with
// its arguments and answer typed by the command description (contract.json,
// generated into contract.ts), and the named wrappers below are the shorthands
// the page uses, each typed through `call`. Argument keys are the wire keys;
// optional arguments left undefined are not sent at all (the back end treats a
// missing key like null).

import { invoke as defaultInvoke, type CommandArgs, type Invoke } from "./transport";
import type {
  BatchLevelItem,
  Commands,
  CommandName,
  DiscoverFilesArgs,
  DiscoverFilesStreamArgs,
  ExistingOutputItem,
  ExportForDjSoftwareArgs,
  GenerateProcessingPlanArgs,
  GetWaveformArgs,
  PickFileDialogArgs,
  PlanOutputPathsArgs,
  StartProcessingTrackArgs,
  TaskbarStatus,
  TrackItemDto,
} from "./contract";

export { COMMAND_NAMES, COMMAND_MODES, type CommandName, type Commands } from "./contract";
export type {
  DiscoverFilesArgs,
  DiscoverFilesStreamArgs,
  ExistingOutputAnswer,
  ExistingOutputItem,
  GetWaveformArgs,
  PlannedOutputPath,
  PlanOutputPathsArgs,
} from "./contract";
export type GeneratePlanArgs = GenerateProcessingPlanArgs;
export type StartProcessingArgs = StartProcessingTrackArgs;

export type ArgsOf<K extends CommandName> = Commands[K]["args"];
export type AnswerOf<K extends CommandName> = Commands[K]["answer"];

/** The arguments after the name: optional when the command takes none. */
type ArgsParameter<K extends CommandName> =
  Record<string, never> extends ArgsOf<K> ? [args?: ArgsOf<K>] : [args: ArgsOf<K>];

export function createApi(invoke: Invoke = defaultInvoke) {
  /** Any command by name, its arguments and answer typed by the command description. */
  const call = <K extends CommandName>(name: K, ...[args]: ArgsParameter<K>) =>
    invoke<AnswerOf<K>>(name, args as CommandArgs | undefined);

  return {
    call,

    probeFile: (path: string) => call("probe_file", { path }),

    analyzeTrack: (path: string) => call("analyze_track", { path }),

    generateProcessingPlan: (args: GenerateProcessingPlanArgs) =>
      call("generate_processing_plan", {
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
      call("plan_output_paths", {
        sourcePaths: args.sourcePaths,
        destinationDir: args.destinationDir,
        layout: args.layout,
        musicRoots: args.musicRoots,
      }),

    classifyExistingOutputs: (items: ExistingOutputItem[]) =>
      call("classify_existing_outputs", { items }),

    /** The batch's figures before Process and its common level, from the checked tracks' plans. */
    summarizeBatchLevel: (tracks: BatchLevelItem[]) => call("summarize_batch_level", { tracks }),

    /** Progress goes out as "lumetra://import-progress" events. */
    discoverFiles: (args: DiscoverFilesArgs) =>
      call("discover_files", {
        paths: args.paths,
        recursive: args.recursive,
        requestId: args.requestId,
      }),

    /** Progress goes to the channel; its messages all arrive before the answer. */
    discoverFilesStream: (args: DiscoverFilesStreamArgs) =>
      call("discover_files_stream", {
        paths: args.paths,
        recursive: args.recursive,
        requestId: args.requestId,
        onProgress: args.onProgress,
      }),

    resolveDemoFixtures: () => call("resolve_demo_fixtures"),

    /** Chosen file paths; empty when the dialog was cancelled. */
    pickFilesDialog: () => call("pick_files_dialog"),

    /** Chosen folder; null when the dialog was cancelled. */
    pickFolderDialog: (initialDir?: string | null) =>
      call("pick_folder_dialog", { initialDir }),

    /** One file to open, or with `save` a place to save to; null when cancelled. */
    pickFileDialog: (args: PickFileDialogArgs) => call("pick_file_dialog", args),

    /** Writes the text as the file at `path` (absolute), never half written. */
    saveTextFile: (path: string, text: string) => call("save_text_file", { path, text }),

    /** A DJ program's collection or playlist file: its tracks and playlist tree. */
    readDjCollection: (path: string) => call("read_dj_collection", { path }),

    /** The file(s) that point a DJ program at the processed copies. */
    exportForDjSoftware: (args: ExportForDjSoftwareArgs) => call("export_for_dj_software", args),

    openFolderInExplorer: (folderPath: string, createIfMissing?: boolean) =>
      call("open_folder_in_explorer", { folderPath, createIfMissing }),

    getDefaultOutputDir: () => call("get_default_output_dir"),

    /** The machine's processor cores: the most workers the worker setting offers. */
    getCoreCount: () => call("get_core_count"),

    /** What start-up has to tell the user; each text is answered only once. */
    takeStartupNotices: () => call("take_startup_notices"),

    checkEncoderAvailability: () => call("check_encoder_availability"),

    getSavedLibrarySession: () => call("get_saved_library_session"),

    saveLibrarySession: (tracks: TrackItemDto[]) => call("save_library_session", { tracks }),

    clearLibrarySession: () => call("clear_library_session"),

    removeLibraryTrack: (trackId: string) => call("remove_library_track", { trackId }),

    startJobSession: (jobId: string) => call("start_job_session", { jobId }),

    endJobSession: () => call("end_job_session"),

    startProcessingTrack: (args: StartProcessingTrackArgs) =>
      call("start_processing_track", {
        plan: args.plan,
        sourcePath: args.sourcePath,
        jobId: args.jobId,
        replaceOutdated: args.replaceOutdated,
        onProgress: args.onProgress,
      }),

    cancelProcessing: () => call("cancel_processing"),

    resetCancelFlag: () => call("reset_cancel_flag"),

    cancelAnalysis: () => call("cancel_analysis"),

    resetCancelAnalysisFlag: () => call("reset_cancel_analysis_flag"),

    /** `progress` 0 to 100; absent leaves the value unset. */
    setTaskbarProgress: (progress?: number | null, status?: TaskbarStatus | null) =>
      call("set_taskbar_progress", { progress, status }),

    getWaveform: (args: GetWaveformArgs) =>
      call("get_waveform", {
        path: args.path,
        fingerprint: args.fingerprint,
        requestId: args.requestId,
      }),

    cancelWaveform: (requestId: string) => call("cancel_waveform", { requestId }),

    getTrackArtwork: (path: string) => call("get_track_artwork", { path }),
  };
}

export type Api = ReturnType<typeof createApi>;

/** The commands over the page's real transport (shell bridge or simulation). */
export const api: Api = createApi();
