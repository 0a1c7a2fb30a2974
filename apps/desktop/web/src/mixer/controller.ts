// The mixer's runtime while the screen is shown: the live decks with their
// audio elements and graph, the metering loop, and the
// write-back of the session into the global state (so the decks survive
// screen changes).
//
// Threading and ownership: everything runs on the page's script thread. The
// controller owns the deck objects it holds; their meter, position and
// duration fields are updated in place by the metering loop (no allocation
// per frame), every other change replaces the deck object. The global state
// only ever receives copies (`sessionChannel`), so nothing mutable leaks out.
// Views subscribe and re-render on `notify`, which happens on every user
// change and at most every 100 ms from the loop.

import { errorText } from "../client/transport";
import { convertFileSrc } from "../client/shell";
import { listenWindow } from "../client/bridge";
import { EVENTS } from "../client/events";
import type { LibraryTrack } from "../client/types";
import type { AppContext } from "../app/context";
import { importPaths, setRecentActivity } from "../app/actions";
import { isBatchBusy, type AppState, type MixerSessionState } from "../state/appState";
import {
  webAudioPlatform,
  type DeckChain,
  type MixerAudioGraph,
  type MixerAudioPlatform,
  type MixerMediaElement,
} from "./audioGraph";
import {
  addTrackDeck,
  anyCue,
  deckEstimate,
  deckGainDb,
  FLOOR_METER,
  isAudible,
  loadFilesOntoDecks,
  removeDeck,
  renumber,
  sessionChannel,
  syncDecksWithLibrary,
  withFileStatus,
  type AuditionMode,
  type CrateKey,
  type LoadTarget,
  type MeterLevels,
  type MixerChannel,
} from "./deck";
import { clampFaderDb, clampTrimDb, linearFromDb } from "./levels";
import {
  clearLatches,
  DECK_HOLD_SECONDS,
  displayedLevels,
  fallMeter,
  feedMeter,
  frameSeconds,
  MASTER_HOLD_SECONDS,
  MasterSum,
  meterAtRest,
  measureStereo,
  pushScopePoint,
  VIEW_REFRESH_MS,
  type LinearLevels,
  type ScopePoint,
} from "./metering";
import { phraseJumpTarget, phrasePoint, type PhraseMode } from "./phrase";
import type { PlanSettings } from "./planEstimate";
import { newStallWatch, watchStall, type StallWatch } from "./stallWatch";
import {
  AUTOPLAY_BLOCKED_MESSAGE,
  chooseDeckFile,
  extensionOf,
  isAutoplayRefusal,
  loadErrorMessage,
} from "./playback";
import {
  AUDITION_NORM_NOTICE,
  AUDITION_RAW_NOTICE,
  CHANNEL_REMOVED_NOTICE,
  CLIPS_CLEARED_NOTICE,
  FADERS_RESET_NOTICE,
  MIXER_NOTICE_MS,
} from "./texts";

/** The master gain per unit of monitor volume while the monitor is on. */
export const MONITOR_GAIN_SCALE = 0.25;

/** Extensions the library's import takes from a drop (the back end's walk list). */
const IMPORTABLE_EXTENSIONS = ["wav", "aif", "aiff", "flac", "mp3", "m4a", "aac"];

/** HTMLMediaElement.HAVE_CURRENT_DATA: the element has audio at its position. */
const HAVE_CURRENT_DATA = 2;

export const DEFAULT_MIXER_SESSION: MixerSessionState = {
  channels: [],
  selectedChannelId: null,
  auditionMode: "norm",
  globalPhrase: "auto",
  selectedCrateKey: "all",
  monitorVolume: 0.8,
};

/** Animation frames and their clock (ms), injectable for tests. */
export interface FrameScheduler {
  request(callback: (nowMs: number) => void): number;
  cancel(handle: number): void;
}

export const animationFrames: FrameScheduler = {
  request: (callback) => requestAnimationFrame(callback),
  cancel: (handle) => cancelAnimationFrame(handle),
};

export interface MixerControllerOptions {
  platform?: MixerAudioPlatform;
  frames?: FrameScheduler;
  /** The address an audio element loads for a local path. */
  mediaUrl?: (path: string) => string;
}

/** One deck's audio objects. */
interface DeckAudio {
  element: MixerMediaElement;
  chain: DeckChain | null;
  url: string;
  /** The deck's source path when the URL was set; a new source restarts from 0. */
  sourcePath: string;
  /** Position to seek to once the element knows its media (s). */
  pendingSeek: number | null;
  playPending: boolean;
  /** The frozen-deck watch (see stallWatch.ts). */
  stall: StallWatch;
  detach: () => void;
}

export class MixerController {
  private readonly ctx: AppContext;
  private readonly platform: MixerAudioPlatform;
  private readonly frames: FrameScheduler;
  private readonly mediaUrl: (path: string) => string;

  // ---- Mixer state (replaced on change; deck objects also updated in place by the loop) ----
  private deckList: MixerChannel[] = [];
  private selectedId: string | null = null;
  private audition: AuditionMode = "norm";
  private phrase: PhraseMode = "auto";
  private crate: CrateKey = "all";
  private volume = 0.8;
  private monitor = false;
  private simple = false;

  // ---- Meters ----
  private readonly masterMeter: MeterLevels = { ...FLOOR_METER };
  private readonly scopeHistory: ScopePoint[] = [];
  private readonly masterSum = new MasterSum();
  private readonly linearScratch: LinearLevels = { lPeak: 0, rPeak: 0, lRms: 0, rRms: 0 };
  private readonly shownScratch: LinearLevels = { lPeak: 0, rPeak: 0, lRms: 0, rRms: 0 };

  // ---- Audio and loop ----
  private readonly audio = new Map<string, DeckAudio>();
  private graph: MixerAudioGraph | null = null;
  /** A user action happened: elements may play. */
  private gestured = false;
  private frameHandle: number | null = null;
  private lastFrameMs: number | null = null;
  private lastRefreshMs = -Infinity;

  private readonly listeners = new Set<() => void>();
  private revisionValue = 0;
  private unsubscribers: (() => void)[] = [];
  private started = false;
  private disposed = false;

  /** Restores the session kept in the global state (decks paused at their saved positions); starts nothing. */
  constructor(ctx: AppContext, options: MixerControllerOptions = {}) {
    this.ctx = ctx;
    this.platform = options.platform ?? webAudioPlatform;
    this.frames = options.frames ?? animationFrames;
    this.mediaUrl = options.mediaUrl ?? convertFileSrc;

    const state = ctx.store.get();
    const session = state.mixerSession ?? DEFAULT_MIXER_SESSION;
    const restored = renumber(session.channels.map((channel) => withFileStatus(sessionChannel({ ...channel }))));
    this.deckList = [...syncDecksWithLibrary(restored, state.tracks)];
    this.selectedId = this.deckList.some((deck) => deck.id === session.selectedChannelId)
      ? session.selectedChannelId
      : null;
    this.audition = session.auditionMode;
    this.phrase = session.globalPhrase;
    this.crate = session.selectedCrateKey;
    this.volume = session.monitorVolume;
    this.simple = state.simpleMode;
  }

  // ---------------------------------------------------------------- reading

  get decks(): readonly MixerChannel[] {
    return this.deckList;
  }
  get selectedChannelId(): string | null {
    return this.selectedId;
  }
  get selectedDeck(): MixerChannel | null {
    return this.deckList.find((deck) => deck.id === this.selectedId) ?? null;
  }
  get auditionMode(): AuditionMode {
    return this.audition;
  }
  get globalPhrase(): PhraseMode {
    return this.phrase;
  }
  get selectedCrateKey(): CrateKey {
    return this.crate;
  }
  get monitorVolume(): number {
    return this.volume;
  }
  get monitorOn(): boolean {
    return this.monitor;
  }
  get simpleView(): boolean {
    return this.simple;
  }
  get master(): Readonly<MeterLevels> {
    return this.masterMeter;
  }
  get scope(): readonly ScopePoint[] {
    return this.scopeHistory;
  }
  /** Grows with every view refresh. */
  get revision(): number {
    return this.revisionValue;
  }
  /** The metering loop is scheduled. */
  get looping(): boolean {
    return this.frameHandle !== null;
  }

  planSettings(state: AppState = this.ctx.store.get()): PlanSettings {
    return { targetLufs: state.targetLufs, ceilingDbtp: state.ceilingDbtp, mode: state.mode };
  }

  /** Every playable deck plays (the toolbar then offers "Pause All"). */
  get allPlaying(): boolean {
    const playable = this.deckList.filter((deck) => deck.audioStatus !== "unsupported");
    return playable.length > 0 && playable.every((deck) => deck.isPlaying);
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  // ---------------------------------------------------------------- lifecycle

  /**
   * Creates the audio elements, follows the library and the settings from now
   * on and writes the (library-synchronised) session back.
   */
  start(): void {
    if (this.started || this.disposed) return;
    this.started = true;
    // The library may have changed between construction and now.
    const tracks = this.ctx.store.get().tracks;
    const synced = syncDecksWithLibrary(this.deckList, tracks);
    if (synced !== this.deckList) this.deckList = [...synced];
    if (this.selectedId !== null && this.deck(this.selectedId) === undefined) this.selectedId = null;

    this.unsubscribers.push(
      this.ctx.store.subscribe((next, previous) => {
        if (next.tracks !== previous.tracks) this.followLibrary(next.tracks);
        if (
          next.targetLufs !== previous.targetLufs ||
          next.ceilingDbtp !== previous.ceilingDbtp ||
          next.mode !== previous.mode
        ) {
          this.applyGains();
          this.notify();
        }
      }),
      listenWindow(EVENTS.dragDrop, (payload: unknown) => this.onWindowDrop(payload)),
    );
    this.reconcileAudio();
    this.persist();
    this.notify();
  }

  /** Saves the positions, releases every element and closes the graph. */
  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    if (this.frameHandle !== null) this.frames.cancel(this.frameHandle);
    this.frameHandle = null;
    for (const unsubscribe of this.unsubscribers) unsubscribe();
    this.unsubscribers = [];
    for (const [id, audio] of this.audio) {
      const deck = this.deckList.find((candidate) => candidate.id === id);
      if (deck !== undefined && Number.isFinite(audio.element.currentTime) && audio.pendingSeek === null) {
        deck.currentTime = audio.element.currentTime;
      }
      this.release(audio);
    }
    this.audio.clear();
    if (this.started) this.persist();
    const graph = this.graph;
    this.graph = null;
    if (graph !== null) {
      graph.close().catch((error: unknown) => console.warn("Closing the mixer's audio context failed:", errorText(error)));
    }
    this.listeners.clear();
  }

  /**
   * Any user action inside the mixer: creates the audio graph on the first
   * one, resumes a suspended graph and starts the decks that should be heard.
   */
  userGesture(): void {
    if (this.disposed) return;
    this.gestured = true;
    if (this.graph === null) {
      try {
        this.graph = this.platform.createGraph();
      } catch (error) {
        console.warn("The mixer's audio graph could not be created:", errorText(error));
        this.graph = null;
      }
      if (this.graph !== null) {
        for (const [id, audio] of this.audio) this.connect(id, audio);
        this.applyGains();
      }
    }
    const graph = this.graph;
    if (graph !== null && graph.state === "suspended") {
      graph.resume().then(
        () => {
          if (this.disposed) return;
          this.syncPlayback();
          this.wake();
        },
        (error: unknown) => console.warn("Resuming the mixer's audio failed:", errorText(error)),
      );
    }
    this.syncPlayback();
    this.wake();
  }

  // ---------------------------------------------------------------- deck list

  addTrack(trackId: string): void {
    const track = this.ctx.store.get().tracks.find((candidate) => candidate.id === trackId);
    if (track === undefined) return;
    const change = addTrackDeck(this.deckList, track, this.newDeckOptions());
    this.applyDeckChange(change.decks, change.selectId);
    this.showNotice(change.notice);
  }

  /**
   * Dropped or picked files: always imported into the library, then loaded
   * onto the decks (`target`). `alreadyImported`: the window's own drop
   * handling has sent them to the import.
   */
  loadFiles(paths: readonly string[], target: LoadTarget, alreadyImported = false): void {
    const wanted = paths.filter((path) => typeof path === "string" && path.trim() !== "");
    if (wanted.length === 0) return;
    if (!alreadyImported) importPaths(this.ctx, wanted);
    const result = loadFilesOntoDecks(this.deckList, wanted, target, this.ctx.store.get().tracks, this.newDeckOptions());
    if (result.decks !== this.deckList) this.applyDeckChange(result.decks, result.selectId);
    if (result.notice !== null) this.showNotice(result.notice);
  }

  /** The file dialog, then `loadFiles`; a dialog failure goes to the recent-activity line. */
  async pickFiles(target: LoadTarget): Promise<void> {
    let paths: string[];
    try {
      paths = (await this.ctx.api.pickFilesDialog()) ?? [];
    } catch (error) {
      setRecentActivity(this.ctx, `Could not select files: ${errorText(error)}`);
      return;
    }
    if (this.disposed) {
      importPaths(this.ctx, paths);
      return;
    }
    this.loadFiles(paths, target);
  }

  removeDeck(id: string): void {
    const next = removeDeck(this.deckList, id);
    if (next === this.deckList) return;
    this.applyDeckChange(next, this.selectedId === id ? null : undefined);
    this.showNotice(CHANNEL_REMOVED_NOTICE);
  }

  select(id: string | null): void {
    if (id === this.selectedId || (id !== null && !this.deckList.some((deck) => deck.id === id))) return;
    this.selectedId = id;
    this.persist();
    this.notify();
  }

  // ---------------------------------------------------------------- transport

  togglePlay(id: string): void {
    const deck = this.deck(id);
    if (deck === undefined) return;
    if (!deck.isPlaying && deck.audioStatus === "unsupported") return;
    this.userGesture();
    this.updateDeck(id, { isPlaying: !deck.isPlaying, ...(deck.isPlaying ? {} : this.retryStatus(deck)) });
  }

  /** "Play All" / "Pause All". */
  playOrPauseAll(): void {
    this.userGesture();
    const play = !this.allPlaying;
    this.deckList = this.deckList.map((deck) => {
      if (play && deck.audioStatus === "unsupported") return deck;
      if (deck.isPlaying === play) return deck;
      return { ...deck, isPlaying: play, ...(play ? this.retryStatus(deck) : {}) };
    });
    this.afterDeckEdit();
  }

  toggleMute(id: string): void {
    const deck = this.deck(id);
    if (deck !== undefined) this.updateDeck(id, { muted: !deck.muted });
  }

  toggleCue(id: string): void {
    const deck = this.deck(id);
    if (deck !== undefined) this.updateDeck(id, { solo: !deck.solo });
  }

  setDeckPhrase(id: string, mode: PhraseMode): void {
    if (this.deck(id) === undefined) return;
    this.updateDeck(id, { phraseMode: mode });
    this.jumpToPhrase(id);
  }

  /** The toolbar's phrase choice: every deck takes it. */
  setGlobalPhrase(mode: PhraseMode): void {
    this.phrase = mode;
    this.deckList = this.deckList.map((deck) => (deck.phraseMode === mode ? deck : { ...deck, phraseMode: mode }));
    this.afterDeckEdit();
    for (const deck of this.deckList) this.jumpToPhrase(deck.id);
  }

  // ---------------------------------------------------------------- levels

  setFader(id: string, db: number): void {
    const deck = this.deck(id);
    const value = clampFaderDb(db);
    if (deck !== undefined && deck.faderDb !== value) this.updateDeck(id, { faderDb: value });
  }

  setTrim(id: string, db: number): void {
    const deck = this.deck(id);
    const value = clampTrimDb(db);
    if (deck !== undefined && deck.trimDb !== value) this.updateDeck(id, { trimDb: value });
  }

  /** The inspector's "Reset": fader and trim to 0 dB. */
  resetChannel(id: string): void {
    if (this.deck(id) !== undefined) this.updateDeck(id, { faderDb: 0, trimDb: 0 });
  }

  /** "Reset Faders 0dB". */
  resetAllFaders(): void {
    this.deckList = this.deckList.map((deck) =>
      deck.faderDb === 0 && deck.trimDb === 0 ? deck : { ...deck, faderDb: 0, trimDb: 0 },
    );
    this.afterDeckEdit();
    this.showNotice(FADERS_RESET_NOTICE);
  }

  setDeckNormalized(id: string, normalized: boolean): void {
    const deck = this.deck(id);
    if (deck !== undefined && deck.normalized !== normalized) this.updateDeck(id, { normalized });
  }

  /** The toolbar's Raw / Norm: every deck follows, latches and holds are cleared. */
  setAudition(mode: AuditionMode): void {
    this.audition = mode;
    const normalized = mode === "norm";
    this.deckList = this.deckList.map((deck) => (deck.normalized === normalized ? deck : { ...deck, normalized }));
    this.clearAllLatches();
    this.afterDeckEdit();
    this.showNotice(normalized ? AUDITION_NORM_NOTICE : AUDITION_RAW_NOTICE);
  }

  /** "Clear Clips": latches and holds of every deck and the master. */
  clearClips(): void {
    this.clearAllLatches();
    this.notify();
    this.showNotice(CLIPS_CLEARED_NOTICE);
  }

  /** The master's "OVER 0dB" / "0dB GUARD" button. */
  clearMasterClip(): void {
    clearLatches(this.masterMeter);
    this.notify();
  }

  toggleMonitor(): void {
    this.userGesture();
    this.monitor = !this.monitor;
    this.applyMasterGain();
    this.notify();
  }

  /** Monitor volume, 0 to 1. */
  setMonitorVolume(volume: number): void {
    const value = Number.isFinite(volume) ? Math.min(1, Math.max(0, volume)) : this.volume;
    if (value === this.volume) return;
    this.volume = value;
    this.applyMasterGain();
    this.persist();
    this.notify();
  }

  setCrate(key: CrateKey): void {
    if (key === this.crate) return;
    this.crate = key;
    this.persist();
    this.notify();
  }

  setSimpleView(simple: boolean): void {
    if (simple === this.simple) return;
    this.simple = simple;
    this.notify();
  }

  // ---------------------------------------------------------------- notices

  /** The page's notice, for the mixer's 2.8 s. */
  private showNotice(text: string): void {
    this.ctx.notices.show(text, MIXER_NOTICE_MS);
  }

  // ---------------------------------------------------------------- the metering loop

  /** One animation frame of the metering loop (public for tests that drive frames by hand). */
  frame(nowMs: number): void {
    this.frameHandle = null;
    if (this.disposed) return;
    const dt = frameSeconds(this.lastFrameMs, nowMs);
    this.lastFrameMs = nowMs;
    const state = this.ctx.store.get();
    const ceiling = state.ceilingDbtp;
    const running = this.graph !== null && this.graph.state === "running";
    const cue = anyCue(this.deckList);
    this.masterSum.reset();
    let audible = false;

    for (const deck of this.deckList) {
      const heard = isAudible(deck, cue);
      audible ||= heard;
      const audio = this.audio.get(deck.id);
      const sounding = audio !== undefined && !audio.element.paused;
      // While a new source loads, its position is not the deck's yet.
      if (sounding && audio.pendingSeek === null) this.readPosition(deck, audio.element);
      if (audio !== undefined) {
        const watching = sounding && deck.isPlaying && audio.pendingSeek === null;
        const action = watchStall(audio.stall, watching, audio.element.currentTime, dt);
        if (action !== "none") this.recoverFrozen(audio, action);
      }
      if (
        running &&
        heard &&
        sounding &&
        audio.chain !== null &&
        audio.element.readyState >= HAVE_CURRENT_DATA
      ) {
        const { left, right } = audio.chain.read();
        measureStereo(left, right, this.linearScratch);
        displayedLevels(this.linearScratch, deck.normalized, ceiling, deck.faderDb, this.shownScratch);
        feedMeter(deck, this.shownScratch, dt, DECK_HOLD_SECONDS);
        this.masterSum.add(this.shownScratch);
      } else {
        // A deck that is not playing also drops its hold timers and clip latch.
        fallMeter(deck, dt, !deck.isPlaying);
      }
    }

    const measured = this.masterSum.measured > 0;
    if (measured) {
      feedMeter(this.masterMeter, this.masterSum.levels(), dt, MASTER_HOLD_SECONDS);
    } else {
      // The master's OVER latch stays until the user clears it.
      fallMeter(this.masterMeter, dt, false);
    }

    const resting = meterAtRest(this.masterMeter) && this.deckList.every((deck) => meterAtRest(deck));
    if (nowMs - this.lastRefreshMs >= VIEW_REFRESH_MS) {
      this.lastRefreshMs = nowMs;
      if (measured || !resting) pushScopePoint(this.scopeHistory, this.masterMeter);
      this.notify();
    }

    if (audible || !resting) {
      this.frameHandle = this.frames.request((now) => this.frame(now));
    } else {
      // Asleep until the next change; the view shows the final state.
      this.lastFrameMs = null;
      this.notify();
    }
  }

  /** Starts the loop if it sleeps. */
  wake(): void {
    if (this.disposed || !this.started || this.frameHandle !== null) return;
    this.lastFrameMs = null;
    this.frameHandle = this.frames.request((now) => this.frame(now));
  }

  // ---------------------------------------------------------------- internals

  private deck(id: string): MixerChannel | undefined {
    return this.deckList.find((deck) => deck.id === id);
  }

  private newDeckOptions() {
    return { normalized: this.audition === "norm", phraseMode: this.phrase };
  }

  /** A blocked or failed deck asked to play again starts over as "ready". */
  private retryStatus(deck: MixerChannel): Partial<MixerChannel> {
    return deck.audioStatus === "blocked" || deck.audioStatus === "error"
      ? { audioStatus: "ready", audioError: undefined }
      : {};
  }

  private updateDeck(id: string, patch: Partial<MixerChannel>): void {
    this.deckList = this.deckList.map((deck) => {
      if (deck.id !== id) return deck;
      const next = { ...deck, ...patch };
      if (next.audioError === undefined) delete next.audioError;
      return withFileStatus(next);
    });
    this.afterDeckEdit();
  }

  private afterDeckEdit(): void {
    this.deckList = this.deckList.map((deck) => {
      if ("audioError" in deck && deck.audioError === undefined) {
        const cleaned = { ...deck };
        delete cleaned.audioError;
        return withFileStatus(cleaned);
      }
      return withFileStatus(deck);
    });
    this.reconcileAudio();
    this.persist();
    this.notify();
    this.wake();
  }

  private applyDeckChange(decks: readonly MixerChannel[], selectId: string | null | undefined): void {
    this.deckList = [...decks];
    if (selectId !== undefined) this.selectedId = selectId;
    if (this.selectedId !== null && !this.deckList.some((deck) => deck.id === this.selectedId)) {
      this.selectedId = null;
    }
    this.afterDeckEdit();
  }

  private followLibrary(tracks: readonly LibraryTrack[]): void {
    const next = syncDecksWithLibrary(this.deckList, tracks);
    if (next === this.deckList) return;
    this.applyDeckChange(next, undefined);
  }

  private clearAllLatches(): void {
    for (const deck of this.deckList) clearLatches(deck);
    clearLatches(this.masterMeter);
  }

  /** A native drop on the window while the deck bay is empty loads the dropped audio files. */
  private onWindowDrop(payload: unknown): void {
    if (this.deckList.length > 0 || isBatchBusy(this.ctx.store.get())) return;
    const paths = (payload as { paths?: unknown } | null)?.paths;
    if (!Array.isArray(paths)) return;
    const files = paths.filter(
      (path): path is string => typeof path === "string" && IMPORTABLE_EXTENSIONS.includes(extensionOf(path)),
    );
    // The window's own drop handling imports them.
    this.loadFiles(files, { kind: "append" }, true);
  }

  private persist(): void {
    if (!this.started) return;
    const session: MixerSessionState = {
      channels: this.deckList.map(sessionChannel),
      selectedChannelId: this.selectedId,
      auditionMode: this.audition,
      globalPhrase: this.phrase,
      selectedCrateKey: this.crate,
      monitorVolume: this.volume,
    };
    this.ctx.store.set({ mixerSession: session });
  }

  private notify(): void {
    this.revisionValue += 1;
    for (const listener of [...this.listeners]) {
      try {
        listener();
      } catch (error) {
        console.error("Mixer view listener failed:", error);
      }
    }
  }

  /** A status change is shown at once, outside the 100 ms pace. */
  private statusChanged(): void {
    this.notify();
  }

  private readPosition(deck: MixerChannel, element: MixerMediaElement): void {
    if (Number.isFinite(element.duration) && element.duration > 0) deck.durationSeconds = element.duration;
    if (Number.isFinite(element.currentTime)) deck.currentTime = element.currentTime;
    const target = phraseJumpTarget(deck.phraseMode, deck.durationSeconds, deck.currentTime);
    if (target !== null) {
      element.currentTime = target;
      deck.currentTime = target;
    }
  }

  /**
   * A deck that plays but stands still: seek again to where it stands, or
   * reload its file there and play on.
   */
  private recoverFrozen(audio: DeckAudio, action: "reseek" | "reload"): void {
    const element = audio.element;
    const position = Number.isFinite(element.currentTime) ? element.currentTime : 0;
    try {
      if (action === "reseek") {
        element.currentTime = position;
        return;
      }
      audio.pendingSeek = position;
      element.src = audio.url;
      element.load();
      element.play().catch((error: unknown) => console.warn("Restarting a frozen mixer deck failed:", errorText(error)));
    } catch (error) {
      console.warn("Recovering a frozen mixer deck failed:", errorText(error));
    }
  }

  /** A phrase choice moves playback to its point right away. */
  private jumpToPhrase(id: string): void {
    const deck = this.deck(id);
    const audio = this.audio.get(id);
    if (deck === undefined || audio === undefined) return;
    const point = phrasePoint(deck.phraseMode, deck.durationSeconds);
    if (point === null) return;
    if (phraseJumpTarget(deck.phraseMode, deck.durationSeconds, deck.currentTime) === null) return;
    deck.currentTime = point;
    if (audio.pendingSeek !== null) audio.pendingSeek = point;
    else audio.element.currentTime = point;
  }

  // ---- audio elements ----

  /**
   * Brings the audio objects in line with the decks: one element per playable
   * deck whose file the library knows (the shell serves nothing else), the
   * right URL on each, elements of removed decks released; then gains and
   * playback.
   */
  private reconcileAudio(): void {
    if (this.disposed) return;
    const wanted = new Set<string>();
    for (const deck of this.deckList) {
      if (deck.audioStatus === "unsupported" || deck.trackId === undefined) continue;
      wanted.add(deck.id);
      const path = chooseDeckFile(deck).path;
      const url = this.mediaUrl(path);
      const audio = this.audio.get(deck.id);
      if (audio === undefined) {
        this.createAudio(deck, url);
        continue;
      }
      if (audio.url === url) continue;
      const element = audio.element;
      const sameSource = audio.sourcePath === deck.filePath;
      const position = sameSource && audio.pendingSeek === null ? element.currentTime : (audio.pendingSeek ?? 0);
      if (!sameSource) {
        element.pause();
        deck.isPlaying = false;
        deck.currentTime = 0;
      }
      audio.url = url;
      audio.sourcePath = deck.filePath;
      audio.pendingSeek = sameSource && Number.isFinite(position) ? position : 0;
      audio.playPending = false;
      if (deck.audioStatus === "error" || deck.audioStatus === "blocked" || deck.audioStatus === "playing") {
        this.setStatus(deck.id, "ready");
      }
      element.src = url;
      element.load();
    }
    for (const [id, audio] of [...this.audio]) {
      if (wanted.has(id)) continue;
      this.release(audio);
      this.audio.delete(id);
    }
    this.applyGains();
    this.syncPlayback();
  }

  private createAudio(deck: MixerChannel, url: string): void {
    let element: MixerMediaElement;
    try {
      element = this.platform.createElement();
      // Cross-origin access must be declared before the source, or the
      // analysers would read silence from the loopback media server.
      element.crossOrigin = "anonymous";
      element.loop = true;
      element.preload = "auto";
      element.src = url;
    } catch (error) {
      console.warn(`Could not create the audio element of ${deck.title}:`, errorText(error));
      return;
    }
    const id = deck.id;
    const audio: DeckAudio = {
      element,
      chain: null,
      url,
      sourcePath: deck.filePath,
      pendingSeek: deck.currentTime > 0 ? deck.currentTime : null,
      playPending: false,
      stall: newStallWatch(),
      detach: () => {},
    };
    const onMetadata = () => this.onLoadedMetadata(id, audio);
    const onError = () => this.onMediaError(id, audio);
    const onPause = () => this.onElementPaused(id, audio);
    element.addEventListener("loadedmetadata", onMetadata);
    element.addEventListener("error", onError);
    element.addEventListener("pause", onPause);
    audio.detach = () => {
      element.removeEventListener("loadedmetadata", onMetadata);
      element.removeEventListener("error", onError);
      element.removeEventListener("pause", onPause);
    };
    this.audio.set(id, audio);
    if (this.graph !== null) this.connect(id, audio);
  }

  private connect(id: string, audio: DeckAudio): void {
    if (this.graph === null || audio.chain !== null) return;
    const deck = this.deck(id);
    const gain = deck === undefined ? 0 : linearFromDb(deckGainDb(deck, deckEstimate(deck, this.planSettings())));
    try {
      audio.chain = this.graph.connect(audio.element, gain);
    } catch (error) {
      // The element still plays, only unmetered and without the deck gain.
      console.warn(`Could not attach the audio of ${deck?.title ?? id}:`, errorText(error));
    }
  }

  private release(audio: DeckAudio): void {
    audio.detach();
    try {
      audio.element.pause();
      audio.element.removeAttribute("src");
      audio.element.load();
    } catch (error) {
      console.warn("Releasing a mixer audio element failed:", errorText(error));
    }
    audio.chain?.disconnect();
    audio.chain = null;
  }

  private onLoadedMetadata(id: string, audio: DeckAudio): void {
    if (this.audio.get(id) !== audio) return;
    const deck = this.deck(id);
    const element = audio.element;
    if (deck !== undefined && Number.isFinite(element.duration) && element.duration > 0) {
      deck.durationSeconds = element.duration;
    }
    if (deck !== undefined && deck.audioStatus === "error") {
      // The file loads after all (a saved deck that failed last time).
      this.setStatus(id, "ready");
    }
    if (audio.pendingSeek !== null) {
      const seek = deck === undefined ? audio.pendingSeek : Math.min(audio.pendingSeek, deck.durationSeconds || Infinity);
      audio.pendingSeek = null;
      try {
        element.currentTime = seek;
      } catch (error) {
        console.warn("Seeking a mixer deck failed:", errorText(error));
      }
    }
    this.statusChanged();
  }

  private onMediaError(id: string, audio: DeckAudio): void {
    if (this.audio.get(id) !== audio) return;
    const deck = this.deck(id);
    if (deck === undefined) return;
    this.replaceDeck(id, {
      ...deck,
      isPlaying: false,
      audioStatus: "error",
      audioError: loadErrorMessage(audio.element.error?.code),
    });
    this.persist();
    this.statusChanged();
  }

  /** "Positions only when playback stops": a pause writes the position back. */
  private onElementPaused(id: string, audio: DeckAudio): void {
    if (this.audio.get(id) !== audio) return;
    const deck = this.deck(id);
    if (deck === undefined) return;
    if (audio.pendingSeek === null && Number.isFinite(audio.element.currentTime)) {
      deck.currentTime = audio.element.currentTime;
    }
    this.persist();
  }

  private setStatus(id: string, status: MixerChannel["audioStatus"], message?: string): void {
    const deck = this.deck(id);
    if (deck === undefined || (deck.audioStatus === status && deck.audioError === message)) return;
    const next: MixerChannel = { ...deck, audioStatus: status };
    if (message === undefined) delete next.audioError;
    else next.audioError = message;
    this.replaceDeck(id, next);
    this.statusChanged();
  }

  private replaceDeck(id: string, next: MixerChannel): void {
    this.deckList = this.deckList.map((deck) => (deck.id === id ? next : deck));
  }

  /** Audible decks play, all others are paused. */
  private syncPlayback(): void {
    if (this.disposed) return;
    const cue = anyCue(this.deckList);
    for (const deck of this.deckList) {
      const audio = this.audio.get(deck.id);
      if (audio === undefined) continue;
      const element = audio.element;
      const shouldPlay = this.gestured && isAudible(deck, cue) && deck.audioStatus !== "error";
      if (!shouldPlay) {
        if (!element.paused) element.pause();
        if (deck.audioStatus === "playing" || (deck.audioStatus === "blocked" && !deck.isPlaying)) {
          this.setStatus(deck.id, "ready");
        }
        continue;
      }
      if (!element.paused || audio.playPending) continue;
      audio.playPending = true;
      let started: Promise<void>;
      try {
        started = Promise.resolve(element.play());
      } catch (error) {
        started = Promise.reject(error);
      }
      const id = deck.id;
      started.then(
        () => {
          audio.playPending = false;
          if (this.audio.get(id) !== audio) return;
          if (element.paused) return;
          this.setStatus(id, "playing");
          this.wake();
        },
        (error: unknown) => {
          audio.playPending = false;
          if (this.audio.get(id) !== audio || this.disposed) return;
          if (isAutoplayRefusal(error)) {
            this.setStatus(id, "blocked", AUTOPLAY_BLOCKED_MESSAGE);
          } else if (element.error !== null) {
            this.onMediaError(id, audio);
          } else {
            // An interrupted play (a pause or a new source came first) is no failure.
            console.warn("A mixer deck did not start:", errorText(error));
          }
        },
      );
    }
  }

  private applyGains(): void {
    const settings = this.planSettings();
    for (const deck of this.deckList) {
      const chain = this.audio.get(deck.id)?.chain;
      if (chain == null) continue;
      chain.setGain(linearFromDb(deckGainDb(deck, deckEstimate(deck, settings))));
    }
    this.applyMasterGain();
  }

  private applyMasterGain(): void {
    this.graph?.setMasterGain(this.monitor ? this.volume * MONITOR_GAIN_SCALE : 0);
  }
}
