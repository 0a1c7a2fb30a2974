// A programmable back end for the drivers' tests: files and folders to
// discover (with progress messages over the real channel mechanism), cached
// and fresh analyses, plans computed from the request, processing answers,
// job sessions and the taskbar. Any heavy command can be held so that a test
// decides when (and in which order) its calls answer; every command records
// how many of its calls were outstanding at once.

import { deliverChannelMessage } from "../client/bridge";
import type { CommandName } from "../client/commands";
import type { CommandArgs } from "../client/transport";
import type {
  AnalysisResult,
  ImportProgress,
  OutputVerification,
  ProcessingMode,
  ProcessingPlan,
  ProcessingProgress,
  ProcessingStage,
  SourceFile,
  VerificationStatus,
} from "../client/types";
import { createAppContext, type AppContext } from "../app/context";
import type { PageEnvironment } from "../drivers/environment";
import type { ShellServices } from "../client/shell";
import {
  deferred,
  fakeBackend,
  fakeShell,
  memoryStorage,
  type FakeBackend,
  type FakeHandler,
  type MemoryStorage,
} from "./fakes";
import { sourceFile } from "./records";

// ---- Records ----

export function analysisOf(path: string, overrides: Partial<AnalysisResult> = {}): AnalysisResult {
  return {
    schemaVersion: "1.0.0",
    algorithmId: "itu-r-bs1770-4-dj-v1",
    sourceFingerprint: "a".repeat(64),
    analyzedTimestampUtc: 1_700_000_100,
    integratedLufs: -14.2,
    shortTermMaxLufs: -9.1,
    shortTermPercentileLufs: -11.4,
    representativeDjLufs: -11.4,
    samplePeakDbfs: -0.8,
    truePeakDbtp: -0.5,
    isSilentOrInsufficient: false,
    warnings: [],
    analyzerVersion: `lumetra-analyzer 1.4.1 (${path})`,
    ...overrides,
  };
}

/** What the analyser answers for digital silence. */
export function silentAnalysis(): AnalysisResult {
  return analysisOf("", {
    analyzedTimestampUtc: 0,
    integratedLufs: -70,
    representativeDjLufs: -70,
    shortTermMaxLufs: null,
    shortTermPercentileLufs: null,
    isSilentOrInsufficient: true,
    warnings: ["ALL_BLOCKS_BELOW_ABSOLUTE_GATE"],
    analyzerVersion: "1.4.1",
  });
}

/** The plan the fake answers: the request's settings, visible in the plan. */
export function planFromArgs(args: CommandArgs): ProcessingPlan {
  const source = args.sourceFile as SourceFile;
  const destination = String(args.destinationDir ?? "");
  return {
    sourceFileId: source.id,
    targetLufs: args.targetLufs as number,
    truePeakCeilingDbtp: args.ceilingDbtp as number,
    mode: args.mode as ProcessingMode,
    requestedGainDb: 1,
    gainAchievableWithoutLimitingDb: 1,
    appliedGainDb: 1,
    shortfallDb: 0,
    selectedPath: "PcmRewrite",
    reEncodingRequired: false,
    destinationPath: `${destination}/${source.fileName}`,
    predictedOutputTruePeakDbtp: -1.5,
    warnings: [],
    neutralizeReplaygain: args.neutralizeReplayGain !== false,
    allowFrameGain: args.allowFrameGain !== false,
  };
}

export function verificationOf(
  status: VerificationStatus = "Passed",
  sourcePath = "",
): OutputVerification {
  return {
    sourceFingerprint: "a".repeat(64),
    outputFingerprint: `${"b".repeat(56)}${sourcePath.length.toString(16).padStart(8, "0")}`,
    actualProcessingMethod: "PcmConstantGain",
    outputIntegratedLufs: -12,
    outputRepresentativeDjLufs: -9.3,
    outputSamplePeakDbfs: -1.6,
    outputTruePeakDbtp: -1.4,
    targetDifferenceDb: 0,
    peakCeilingCompliant: true,
    metadataVerified: true,
    sampleDurationSource: 132300,
    sampleDurationOutput: 132300,
    sampleAlignmentMatch: true,
    outputDecodable: "Passed",
    frameCountMatch: "Passed",
    metadataPreservation: "Passed",
    timingAlignment: "Passed",
    truePeakCompliant: "Passed",
    targetDeviationCompliant: status === "PassedWithWarnings" ? "PassedWithWarnings" : "Passed",
    verificationStatus: status,
    warnings: status === "PassedWithWarnings" ? ["TARGET_DEVIATION -0.60"] : [],
    engineVersion: "lumetra-processor 1.4.1",
  };
}

/**
 * Sends one progress message of a start_processing_track call over its
 * channel, as the back end does while the track is processed.
 */
export function sendProcessingProgress(
  args: CommandArgs,
  stage: ProcessingStage,
  percent: number,
): void {
  const channel = args.onProgress as { __lumetraChannel: number } | undefined;
  if (channel === undefined) return;
  const message: ProcessingProgress = {
    jobId: (args.jobId as string | undefined) ?? null,
    sourcePath: args.sourcePath as string,
    stage,
    percent,
  };
  deliverChannelMessage(channel.__lumetraChannel, message);
}

// ---- Programmable commands ----

interface HeldCall<R> {
  args: CommandArgs;
  answer(): void;
  answerWith(value: R): void;
  fail(message: string): void;
}

/**
 * One command of the fake. Answers at once with `respond(args)` unless held;
 * held calls wait in `held` until the test answers them.
 */
export class Programmable<R> {
  inFlight = 0;
  maxInFlight = 0;
  hold = false;
  readonly held: HeldCall<R>[] = [];

  constructor(public respond: (args: CommandArgs) => R | Promise<R>) {}

  readonly handler: FakeHandler = (args) => {
    this.inFlight += 1;
    this.maxInFlight = Math.max(this.maxInFlight, this.inFlight);
    const ended = () => {
      this.inFlight -= 1;
    };
    if (!this.hold) {
      return Promise.resolve()
        .then(() => this.respond(args))
        .finally(ended);
    }
    const gate = deferred<R>();
    const call: HeldCall<R> = {
      args,
      answer: () => {
        remove();
        Promise.resolve()
          .then(() => this.respond(args))
          .then(gate.resolve, gate.reject);
      },
      answerWith: (value) => {
        remove();
        gate.resolve(value);
      },
      fail: (message) => {
        remove();
        gate.reject(message);
      },
    };
    const remove = () => {
      const index = this.held.indexOf(call);
      if (index >= 0) this.held.splice(index, 1);
    };
    this.held.push(call);
    return gate.promise.finally(ended);
  };

  /** Answers every held call, oldest first. */
  answerAll(): void {
    for (const call of [...this.held]) call.answer();
  }
}

export interface LibraryFiles {
  /** Folder path → the audio files the walk finds in it. */
  folders?: Record<string, string[]>;
  /** Files that fail to probe, with the probe's text. */
  unreadable?: Record<string, string>;
  /** Files that come with a cached analysis. */
  cached?: Record<string, AnalysisResult>;
  /** What analyze_track answers per file (a string is an error text); default: a measurement. */
  analyses?: Record<string, AnalysisResult | string>;
}

export interface LibraryBackend {
  backend: FakeBackend;
  discover: Programmable<unknown>;
  analyze: Programmable<AnalysisResult>;
  plan: Programmable<ProcessingPlan>;
  process: Programmable<OutputVerification>;
  probe: Programmable<SourceFile>;
  /** Open job session, as the back end keeps it. */
  session: { open: string | null };
  /** Arguments of every set_taskbar_progress call, in order. */
  taskbar(): [unknown, unknown][];
}

function analysisAnswer(files: LibraryFiles, path: string): AnalysisResult {
  const answer = files.analyses?.[path];
  if (typeof answer === "string") throw answer;
  return answer ?? analysisOf(path);
}

/** The discovery as the back end runs it: progress messages first, then the batch. */
function discoverAnswer(files: LibraryFiles, args: CommandArgs) {
  const paths = (args.paths as string[]).flatMap(
    (path) => files.folders?.[path] ?? files.folders?.[path.replace(/(.)[\\/]+$/, "$1")] ?? [path],
  );
  const channel = (args.onProgress as { __lumetraChannel: number }).__lumetraChannel;
  const requestId = args.requestId as string;
  const send = (message: ImportProgress) => deliverChannelMessage(channel, message);
  send({ requestId, phase: "scanning", completed: 0, total: null, currentFile: null });
  send({ requestId, phase: "reading", completed: 0, total: paths.length, currentFile: null });
  const succeeded: SourceFile[] = [];
  const failures: { path: string; fileName: string; error: string }[] = [];
  paths.forEach((path, index) => {
    const fileName = path.split(/[\\/]/).pop() ?? "unknown";
    const failure = files.unreadable?.[path];
    if (failure !== undefined) failures.push({ path, fileName, error: failure });
    else succeeded.push({ ...sourceFile(path), cachedAnalysis: files.cached?.[path] ?? null });
    const completed = index + 1;
    send({ requestId, phase: "reading", completed, total: paths.length, currentFile: fileName });
  });
  return { succeeded, failures };
}

export function libraryBackend(
  files: LibraryFiles = {},
  extra: Partial<Record<CommandName, FakeHandler>> = {},
): LibraryBackend {
  const session = { open: null as string | null };
  const discover = new Programmable<unknown>((args) => discoverAnswer(files, args));
  const analyze = new Programmable<AnalysisResult>((args) =>
    analysisAnswer(files, args.path as string),
  );
  const plan = new Programmable<ProcessingPlan>(planFromArgs);
  // The stages of a written and verified track, then the answer.
  const process = new Programmable<OutputVerification>((args) => {
    sendProcessingProgress(args, "writing", 0);
    sendProcessingProgress(args, "verifying", 50);
    sendProcessingProgress(args, "verifying", 100);
    return verificationOf("Passed", args.sourcePath as string);
  });
  const probe = new Programmable<SourceFile>((args) => sourceFile(args.path as string));
  const backend = fakeBackend({
    reset_cancel_analysis_flag: () => null,
    cancel_analysis: () => null,
    reset_cancel_flag: () => null,
    cancel_processing: () => null,
    clear_library_session: () => null,
    remove_library_track: () => null,
    set_taskbar_progress: () => null,
    discover_files_stream: discover.handler,
    analyze_track: analyze.handler,
    generate_processing_plan: plan.handler,
    start_processing_track: process.handler,
    // Flat names, nothing at any destination yet.
    plan_output_paths: (args) =>
      (args.sourcePaths as string[]).map((path) => ({
        destinationPath: `${String(args.destinationDir)}/${path.split(/[\\/]/).pop() ?? ""}`,
      })),
    classify_existing_outputs: (args) => (args.items as unknown[]).map(() => ({ state: "None" })),
    // Counts the tracks and nothing else; tests of the batch's figures program their own.
    summarize_batch_level: (args) => ({
      trackCount: (args.tracks as unknown[]).length,
      limitedCount: 0,
      reachingCount: 0,
      shortCount: 0,
      largestShortfallDb: 0,
      turnedDownCount: 0,
      commonLevelLufs: null,
      heldDownBy: [],
      liftedLevelLufs: null,
    }),
    probe_file: probe.handler,
    start_job_session: (args) => {
      if (session.open !== null) throw "A processing job is already active in the backend";
      session.open = args.jobId as string;
      return null;
    },
    end_job_session: () => {
      session.open = null;
      return null;
    },
    ...extra,
  });
  return {
    backend,
    discover,
    analyze,
    plan,
    process,
    probe,
    session,
    taskbar: () =>
      backend.callsOf("set_taskbar_progress").map((args) => [args.progress, args.status]),
  };
}

// ---- The page around the drivers ----

export interface FakeWindow {
  focused: boolean;
  visible: boolean;
  now: number;
  /** Fires the window's focus (the next-focus callbacks run once). */
  focus(): void;
}

export interface DriverTestContext extends AppContext {
  fake: LibraryBackend;
  window: FakeWindow;
  memory: MemoryStorage;
  notifications: { title: string; body: string }[];
}

export function driverContext(
  options: {
    files?: LibraryFiles;
    handlers?: Partial<Record<CommandName, FakeHandler>>;
    stored?: Record<string, string>;
    shell?: Partial<ShellServices>;
    state?: Parameters<AppContext["store"]["set"]>[0];
  } = {},
): DriverTestContext {
  const fake = libraryBackend(options.files, options.handlers);
  const memory = memoryStorage(options.stored);
  const notifications: { title: string; body: string }[] = [];
  let focusCallbacks: (() => void)[] = [];
  const fakeWindow: FakeWindow = {
    focused: true,
    visible: true,
    now: 1_760_000_000_000,
    focus() {
      const callbacks = focusCallbacks;
      focusCallbacks = [];
      callbacks.forEach((callback) => callback());
    },
  };
  const environment: PageEnvironment = {
    now: () => fakeWindow.now,
    isWindowFocused: () => fakeWindow.focused,
    isWindowVisible: () => fakeWindow.visible,
    onNextWindowFocus(callback) {
      focusCallbacks.push(callback);
      return () => {
        focusCallbacks = focusCallbacks.filter((entry) => entry !== callback);
      };
    },
    // A macrotask, like a frame: many answers in a row share one flush.
    scheduleFrame(callback) {
      const timer = setTimeout(callback, 0);
      return () => clearTimeout(timer);
    },
  };
  const ctx = createAppContext({
    api: fake.backend.api,
    shell: fakeShell({
      notify: async (title, body) => {
        notifications.push({ title, body });
      },
      ...options.shell,
    }),
    storage: memory,
    simulation: false,
    environment,
  });
  if (options.state !== undefined) ctx.store.set(options.state);
  return { ...ctx, fake, window: fakeWindow, memory, notifications };
}

/** Lets every answer that is already due arrive (and the frame-coalesced updates apply). */
export async function settle(ctx: AppContext, rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i += 1) await new Promise((resolve) => setTimeout(resolve, 0));
  ctx.drivers.updates.flush();
}
