// The one global state of the page. Views read it; drivers change it through
// the store. Every value here is replaced, never mutated in place, so that a
// changed reference means a changed value (the session saver relies on the
// `tracks` reference).

import type { DjCollection } from "../client/contract";
import type { BatchRun } from "../format/batchProgress";
import type { BatchResults } from "../format/batchResults";
import type {
  BatchLevelSummary,
  DestinationLayout,
  DjSource,
  EncoderAvailability,
  LibraryTrack,
  ProcessingMode,
} from "../client/types";
import type { AuditionMode, CrateKey, MixerChannel } from "../mixer/deck";
import type { PhraseMode } from "../mixer/phrase";
import { DEFAULT_WORKER_COUNT, DEFAULT_WORKER_LIMIT, type Preferences } from "../storage/preferences";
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
  /** Decks without audio objects: meters at the floor, not playing, numbered 1…n. */
  channels: readonly MixerChannel[];
  selectedChannelId: string | null;
  auditionMode: AuditionMode;
  globalPhrase: PhraseMode;
  selectedCrateKey: CrateKey;
  /** 0 to 1. */
  monitorVolume: number;
}

/** The batch's figures before Process and the settings revision of the plans they came from. */
export interface BatchLevel {
  revision: number;
  summary: BatchLevelSummary;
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
  /** Where outputs go inside the destination; stored. */
  destinationLayout: DestinationLayout;
  /** The batch option "Replace outdated outputs"; off by default, never stored. */
  replaceOutdated: boolean;
  /** 1 to `workerLimit(state)`; concurrency of analysis and processing. */
  workerCount: number;
  /** The machine's cores as the back end reports them; null until it has. */
  machineCores: number | null;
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
  /**
   * Revision of the planning settings (target, ceiling, mode, destination and
   * the two switches), mirrored from the planning coordinator. A track's plan
   * is current only while `track.planRevision` equals it.
   */
  settingsRevision: number;
  batchStarting: boolean;
  /** 0 to 100. */
  progressPercent: number;
  /** The batch being processed, from its start until it ends; null otherwise. */
  batchRun: BatchRun | null;
  /**
   * What the checked, ready tracks do at the current settings and their
   * common level; null while no track is ready (kept, and shown as stale,
   * while a re-plan runs).
   */
  batchLevel: BatchLevel | null;
  lastBatchCount: number;
  /** How the last batch came out, taken when it ended; null before the first and while one runs. */
  batchResults: BatchResults | null;
  /** The Library shows the results panel (until dismissed; the status bar's "Last batch" brings it back). */
  batchResultsShown: boolean;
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
  /** A collection or playlist file of DJ software whose playlists the user is choosing. */
  djImport: DjCollection | null;
  /** By source path: the collection and playlists an imported track came from. */
  djSources: Readonly<Record<string, DjSource>>;
}

export const NO_RECENT_ACTIVITY = "No recent activity";

/** The most workers offered: one per core of the machine, 8 until the back end has said how many. */
export function workerLimit(state: Pick<AppState, "machineCores">): number {
  return state.machineCores ?? DEFAULT_WORKER_LIMIT;
}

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
    // A DJ's folders are part of the library: copies keep them unless "Flat" was chosen.
    destinationLayout: preferences.destinationLayout ?? "KeepFolderStructure",
    replaceOutdated: false,
    workerCount: preferences.workerCount ?? DEFAULT_WORKER_COUNT,
    machineCores: null,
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
    settingsRevision: 1,
    batchStarting: false,
    progressPercent: 0,
    batchRun: null,
    batchLevel: null,
    lastBatchCount: 0,
    batchResults: null,
    batchResultsShown: false,
    recentActivity: NO_RECENT_ACTIVITY,
    encoderAvailability: null,
    shutdownWaitingCount: null,
    notice: null,
    dragActive: false,
    mixerSession: null,
    djImport: null,
    djSources: {},
  };
}

export type AppStore = Store<AppState>;

export function createAppStore(preferences: Preferences, simulation: boolean): AppStore {
  return createStore(createInitialState(preferences, simulation));
}

/** Replaces one track by a changed copy; must keep the track's `id`. */
export type TrackChange = (track: LibraryTrack) => LibraryTrack;

const trackIndexes = new WeakMap<readonly LibraryTrack[], ReadonlyMap<string, number>>();

/**
 * Position of every track id in a list (first occurrence wins). Built once per
 * list and remembered, so that applying thousands of results by id costs one
 * pass over the list, not one per result.
 */
export function trackIndex(tracks: readonly LibraryTrack[]): ReadonlyMap<string, number> {
  let index = trackIndexes.get(tracks);
  if (index === undefined) {
    const built = new Map<string, number>();
    tracks.forEach((track, position) => {
      if (!built.has(track.id)) built.set(track.id, position);
    });
    trackIndexes.set(tracks, built);
    index = built;
  }
  return index;
}

/**
 * Applies asynchronous results to the tracks of the list as it is now, in the
 * order given, in one state change. Results for tracks removed meanwhile
 * change nothing (and an unchanged list keeps its identity). Returns how many
 * of the updates found their track.
 */
export function updateTracks(
  store: AppStore,
  updates: Iterable<readonly [id: string, change: TrackChange]>,
): number {
  let found = 0;
  store.set((state) => {
    const index = trackIndex(state.tracks);
    let next: LibraryTrack[] | null = null;
    let idsKept = true;
    for (const [id, change] of updates) {
      const position = index.get(id);
      if (position === undefined) continue;
      found += 1;
      const current = (next ?? state.tracks)[position]!;
      const changed = change(current);
      if (changed === current) continue;
      if (next === null) next = state.tracks.slice();
      if (changed.id !== current.id) idsKept = false;
      next[position] = changed;
    }
    if (next === null) return null;
    // Same ids in the same order: the new list can share the old index.
    if (idsKept) trackIndexes.set(next, index);
    return { tracks: next };
  });
  return found;
}

/**
 * Applies an asynchronous result to one track of the list as it is now. A
 * track removed meanwhile is left alone (and the list keeps its identity), so
 * late answers for removed tracks change nothing.
 */
export function updateTrack(store: AppStore, id: string, update: TrackChange): boolean {
  return updateTracks(store, [[id, update]]) > 0;
}

/** Processing runs or is about to start: imports and drops are refused. */
export function isBatchBusy(state: Pick<AppState, "processing" | "batchStarting">): boolean {
  return state.processing || state.batchStarting;
}
