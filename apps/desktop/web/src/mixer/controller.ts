// The mixer while its screen is shown: the deck list, the selection and the
// toolbar's choices, and every user command on them. The decks' audio lives in
// deckAudio.ts, the metering loop in meteringLoop.ts and the session kept in
// the global state in mixerSession.ts; this controller ties them together.
//
// Threading and ownership: everything runs on the page's script thread. The
// controller owns the deck objects it holds; their meter, position and
// duration fields are updated in place by the metering loop and the audio
// elements (no allocation per frame), every other change replaces the deck
// object. The global state only ever receives copies (`savedSession`), so
// nothing mutable leaks out. Views subscribe and re-render on `notify`, which
// happens on every user change and at most every 100 ms from the loop.

import { errorText } from "../client/transport";
import { convertFileSrc } from "../client/shell";
import { listenWindow } from "../client/bridge";
import { EVENTS } from "../client/events";
import type { LibraryTrack } from "../client/types";
import type { AppContext } from "../app/context";
import { importPaths, setRecentActivity } from "../app/actions";
import { isBatchBusy, type AppState } from "../state/appState";
import { webAudioPlatform, type MixerAudioPlatform } from "./audioGraph";
import {
  addTrackDeck,
  loadFilesOntoDecks,
  removeDeck,
  syncDecksWithLibrary,
  withFileStatus,
  type AuditionMode,
  type CrateKey,
  type LoadTarget,
  type MeterLevels,
  type MixerChannel,
} from "./deck";
import { DeckAudioBank } from "./deckAudio";
import { clampFaderDb, clampTrimDb } from "./levels";
import { clearLatches, type ScopePoint } from "./metering";
import { animationFrames, MeteringLoop, type FrameScheduler } from "./meteringLoop";
import { DEFAULT_MIXER_SESSION, restoreDecks, savedSession } from "./mixerSession";
import { phraseJumpTarget, phrasePoint, type PhraseMode } from "./phrase";
import type { PlanSettings } from "./planEstimate";
import { extensionOf } from "./playback";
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

export interface MixerControllerOptions {
  platform?: MixerAudioPlatform;
  frames?: FrameScheduler;
  /** The address an audio element loads for a local path. */
  mediaUrl?: (path: string) => string;
}

export class MixerController {
  private readonly ctx: AppContext;
  private readonly audio: DeckAudioBank;
  private readonly loop: MeteringLoop;

  // ---- Mixer state (replaced on change; deck objects also updated in place by the loop) ----
  private deckList: MixerChannel[] = [];
  private selectedId: string | null = null;
  private audition: AuditionMode = "norm";
  private phrase: PhraseMode = "auto";
  private crate: CrateKey = "all";
  private volume = 0.8;
  private monitor = false;
  private simple = false;

  private readonly listeners = new Set<() => void>();
  private revisionValue = 0;
  private unsubscribers: (() => void)[] = [];
  private started = false;
  private disposed = false;

  /** Restores the session kept in the global state (decks paused at their saved positions); starts nothing. */
  constructor(ctx: AppContext, options: MixerControllerOptions = {}) {
    this.ctx = ctx;
    this.audio = new DeckAudioBank(options.platform ?? webAudioPlatform, options.mediaUrl ?? convertFileSrc, {
      decks: () => this.deckList,
      planSettings: () => this.planSettings(),
      masterGain: () => (this.monitor ? this.volume * MONITOR_GAIN_SCALE : 0),
      setStatus: (id, status, message) => this.setStatus(id, status, message),
      loadFailed: (id, message) => this.loadFailed(id, message),
      positionSaved: () => this.persist(),
      statusChanged: () => this.notify(),
      wake: () => this.loop.wake(),
    });
    this.loop = new MeteringLoop(options.frames ?? animationFrames, {
      decks: () => this.deckList,
      audio: (id) => this.audio.get(id),
      graphRunning: () => this.audio.graphRunning,
      ceilingDbtp: () => this.ctx.store.get().ceilingDbtp,
      refresh: () => this.notify(),
    });

    const state = ctx.store.get();
    const session = state.mixerSession ?? DEFAULT_MIXER_SESSION;
    const { decks, selectedId } = restoreDecks(session, state.tracks);
    this.deckList = decks;
    this.selectedId = selectedId;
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
    return this.loop.master;
  }
  get scope(): readonly ScopePoint[] {
    return this.loop.scope;
  }
  /** Grows with every view refresh. */
  get revision(): number {
    return this.revisionValue;
  }
  /** The metering loop is scheduled. */
  get looping(): boolean {
    return this.loop.looping;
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
    this.loop.enable();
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
          this.audio.applyGains();
          this.notify();
        }
      }),
      listenWindow(EVENTS.dragDrop, (payload: unknown) => this.onWindowDrop(payload)),
    );
    this.audio.reconcile();
    this.persist();
    this.notify();
  }

  /** Saves the positions, releases every element and closes the graph. */
  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    this.loop.stop();
    for (const unsubscribe of this.unsubscribers) unsubscribe();
    this.unsubscribers = [];
    this.audio.dispose();
    if (this.started) this.persist();
    this.listeners.clear();
  }

  /**
   * Any user action inside the mixer: creates the audio graph on the first
   * one, resumes a suspended graph and starts the decks that should be heard.
   */
  userGesture(): void {
    if (this.disposed) return;
    this.audio.userGesture();
  }

  /** Starts the metering loop if it sleeps. */
  wake(): void {
    this.loop.wake();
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
    this.loop.clearMasterLatches();
    this.notify();
  }

  toggleMonitor(): void {
    this.userGesture();
    this.monitor = !this.monitor;
    this.audio.applyMasterGain();
    this.notify();
  }

  /** Monitor volume, 0 to 1. */
  setMonitorVolume(volume: number): void {
    const value = Number.isFinite(volume) ? Math.min(1, Math.max(0, volume)) : this.volume;
    if (value === this.volume) return;
    this.volume = value;
    this.audio.applyMasterGain();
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
    this.audio.reconcile();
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
    this.loop.clearMasterLatches();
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
    const session = savedSession(this.deckList, {
      selectedChannelId: this.selectedId,
      auditionMode: this.audition,
      globalPhrase: this.phrase,
      selectedCrateKey: this.crate,
      monitorVolume: this.volume,
    });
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

  /** A phrase choice moves playback to its point right away. */
  private jumpToPhrase(id: string): void {
    const deck = this.deck(id);
    if (deck === undefined || this.audio.get(id) === undefined) return;
    const point = phrasePoint(deck.phraseMode, deck.durationSeconds);
    if (point === null) return;
    if (phraseJumpTarget(deck.phraseMode, deck.durationSeconds, deck.currentTime) === null) return;
    deck.currentTime = point;
    this.audio.seek(id, point);
  }

  /** The deck's file does not load: it stops with the reason shown. */
  private loadFailed(id: string, message: string): void {
    const deck = this.deck(id);
    if (deck === undefined) return;
    this.replaceDeck(id, { ...deck, isPlaying: false, audioStatus: "error", audioError: message });
    this.persist();
    this.notify();
  }

  private setStatus(id: string, status: MixerChannel["audioStatus"], message?: string): void {
    const deck = this.deck(id);
    if (deck === undefined || (deck.audioStatus === status && deck.audioError === message)) return;
    const next: MixerChannel = { ...deck, audioStatus: status };
    if (message === undefined) delete next.audioError;
    else next.audioError = message;
    this.replaceDeck(id, next);
    this.notify();
  }

  private replaceDeck(id: string, next: MixerChannel): void {
    this.deckList = this.deckList.map((deck) => (deck.id === id ? next : deck));
  }
}
