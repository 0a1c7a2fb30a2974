// The one global state of the page. Views read it; drivers change it through
// the store. Every value here is replaced, never mutated in place, so that a
// changed reference means a changed value (the session saver relies on the
// `tracks` reference).

import type { EncoderAvailability, LibraryTrack, ProcessingMode } from "../client/types";
import { DEFAULT_WORKER_COUNT, type Preferences } from "../storage/preferences";
import { createStore, type Store } from "./store";

export type Screen = "library" | "mixer" | "results" | "guide";

export const SCREENS: readonly Screen[] = ["library", "mixer", "results", "guide"];

export type ImportPhase = "idle" | "scanning" | "reading" | "analyzing" | "complete" | "failed";

/** What the import status bar shows; owned by the import queue. */
export interface ImportStatus {
  phase: ImportPhase;
  completed: number;
  total?: number;
  /** Import requests waiting behind the running one. */
  queued: number;
  busy: boolean;
  ready: number;
  failed: number;
  skipped: number;
  /** The request found nothing new and nothing skipped. */
  empty: boolean;
  currentFile?: string;
  /** Message of the last failed request; survives later requests. */
  error?: string;
  requestId?: string;
}

export const IDLE_IMPORT_STATUS: ImportStatus = {
  phase: "idle",
  completed: 0,
  queued: 0,
  busy: false,
  ready: 0,
  failed: 0,
  skipped: 0,
  empty: false,
};

/**
 * The mixer's decks and switches, kept here so they survive screen changes.
 * The mixer owns the shape of its channels; the frame only stores them.
 */
export interface MixerSessionState {
  channels: readonly unknown[];
  selectedChannelId: string | null;
  auditionMode: "norm" | "raw";
  globalPhrase: string;
  selectedCrateKey: "all" | "converted" | "planned";
  monitorVolume: number;
}

export interface Notice {
  /** Grows with every notice, so that a view can tell a repeated text apart. */
  id: number;
  text: string;
}

export interface AppState {
  /** Running outside the desktop shell: simulated answers and the demo banner. */
  simulation: boolean;

  /** In import order. */
  tracks: readonly LibraryTrack[];
  /** The initial `get_saved_library_session` call has ended (either way). */
  sessionLoaded: boolean;

  targetLufs: number;
  ceilingDbtp: number;
  mode: ProcessingMode;
  /** Empty until stored, chosen or answered by the back end. */
  destinationDir: string;
  /** The destination came from storage or from the user; the back-end default must not replace it. */
  destinationChosen: boolean;
  neutralizeReplayGain: boolean;
  allowFrameGain: boolean;
  /** 1 to 8; concurrency of analysis and processing. */
  workerCount: number;
  notificationsEnabled: boolean;
  musicRoots: readonly string[];

  activeScreen: Screen;
  simpleMode: boolean;
  selectedTrackId: string | null;
  waveformTrackId: string | null;
  settingsOpen: boolean;

  importStatus: ImportStatus;
  processing: boolean;
  cancelling: boolean;
  /** Number of re-plans running; "planning" while above 0. */
  planning: number;
  batchStarting: boolean;
  /** 0 to 100. */
  progressPercent: number;
  lastBatchCount: number;
  recentActivity: string;

  /** Null until `check_encoder_availability` answers. */
  encoderAvailability: EncoderAvailability | null;
  /** Workers the shutdown still waits for; null when no delay was reported. */
  shutdownWaitingCount: number | null;
  notice: Notice | null;
  /** A native drag hovers over the window. */
  dragActive: boolean;
  /** Null while the mixer was never opened. */
  mixerSession: MixerSessionState | null;
}

export const NO_RECENT_ACTIVITY = "No recent activity";

export function createInitialState(preferences: Preferences, simulation: boolean): AppState {
  return {
    simulation,
    tracks: [],
    sessionLoaded: false,
    targetLufs: -12,
    ceilingDbtp: -1.0,
    mode: "PreserveDynamics",
    destinationDir: preferences.destinationDir ?? "",
    destinationChosen: preferences.destinationDir !== undefined,
    neutralizeReplayGain: true,
    allowFrameGain: true,
    workerCount: preferences.workerCount ?? DEFAULT_WORKER_COUNT,
    notificationsEnabled: preferences.notificationsEnabled ?? true,
    musicRoots: preferences.musicRoots,
    activeScreen: "library",
    simpleMode: false,
    selectedTrackId: null,
    waveformTrackId: null,
    settingsOpen: false,
    importStatus: IDLE_IMPORT_STATUS,
    processing: false,
    cancelling: false,
    planning: 0,
    batchStarting: false,
    progressPercent: 0,
    lastBatchCount: 0,
    recentActivity: NO_RECENT_ACTIVITY,
    encoderAvailability: null,
    shutdownWaitingCount: null,
    notice: null,
    dragActive: false,
    mixerSession: null,
  };
}

export type AppStore = Store<AppState>;

export function createAppStore(preferences: Preferences, simulation: boolean): AppStore {
  return createStore(createInitialState(preferences, simulation));
}

/**
 * Applies an asynchronous result to one track of the list as it is now. A
 * track removed meanwhile is left alone (and the list keeps its identity), so
 * late answers for removed tracks change nothing.
 */
export function updateTrack(
  store: AppStore,
  id: string,
  update: (track: LibraryTrack) => LibraryTrack,
): boolean {
  let found = false;
  store.set((state) => {
    const index = state.tracks.findIndex((track) => track.id === id);
    if (index < 0) return null;
    found = true;
    const current = state.tracks[index]!;
    const next = update(current);
    if (next === current) return null;
    const tracks = state.tracks.slice();
    tracks[index] = next;
    return { tracks };
  });
  return found;
}

/** Processing runs or is about to start: imports and drops are refused. */
export function isBatchBusy(state: Pick<AppState, "processing" | "batchStarting">): boolean {
  return state.processing || state.batchStarting;
}
