// The decks' audio: one media element per playable deck, the audio graph
// they feed (created on the first user action, as the webview lets audio
// start only then), the deck gains, and which elements play. Element events
// (metadata, errors, pauses, refused starts) are reported back to the mixer,
// which owns the deck list.

import { errorText } from "../client/transport";
import type { DeckChain, MixerAudioGraph, MixerAudioPlatform, MixerMediaElement } from "./audioGraph";
import { anyCue, deckEstimate, deckGainDb, isAudible, type MixerChannel } from "./deck";
import { linearFromDb } from "./levels";
import { phraseJumpTarget } from "./phrase";
import type { PlanSettings } from "./planEstimate";
import { AUTOPLAY_BLOCKED_MESSAGE, chooseDeckFile, isAutoplayRefusal, loadErrorMessage } from "./playback";
import { newStallWatch, type StallWatch } from "./stallWatch";

/** One deck's audio objects. */
export interface DeckAudio {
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

/** What the decks' audio reads from and reports to the mixer. */
export interface DeckAudioHost {
  decks(): readonly MixerChannel[];
  planSettings(): PlanSettings;
  /** The master gain (linear) the monitor asks for. */
  masterGain(): number;
  setStatus(id: string, status: MixerChannel["audioStatus"], message?: string): void;
  /** The deck's element cannot load its file (`message` says why). */
  loadFailed(id: string, message: string): void;
  /** A paused element wrote its position into its deck. */
  positionSaved(): void;
  /** A status or duration changed: shown at once, outside the 100 ms pace. */
  statusChanged(): void;
  /** Something may be heard now: the metering loop should run. */
  wake(): void;
}

/** Reads an element's duration and position into its deck; a phrase jump that is due moves both. */
export function readPosition(deck: MixerChannel, element: MixerMediaElement): void {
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
export function recoverFrozen(audio: DeckAudio, action: "reseek" | "reload"): void {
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

export class DeckAudioBank {
  private readonly platform: MixerAudioPlatform;
  private readonly mediaUrl: (path: string) => string;
  private readonly host: DeckAudioHost;
  private readonly audio = new Map<string, DeckAudio>();
  private graph: MixerAudioGraph | null = null;
  /** A user action happened: elements may play. */
  private gestured = false;
  private disposed = false;

  constructor(platform: MixerAudioPlatform, mediaUrl: (path: string) => string, host: DeckAudioHost) {
    this.platform = platform;
    this.mediaUrl = mediaUrl;
    this.host = host;
  }

  get(id: string): DeckAudio | undefined {
    return this.audio.get(id);
  }

  /** The graph exists and runs, so its analysers hold samples. */
  get graphRunning(): boolean {
    return this.graph !== null && this.graph.state === "running";
  }

  /**
   * A user action inside the mixer: creates the audio graph on the first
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
          this.host.wake();
        },
        (error: unknown) => console.warn("Resuming the mixer's audio failed:", errorText(error)),
      );
    }
    this.syncPlayback();
    this.host.wake();
  }

  /** Writes each element's position into its deck, releases every element and closes the graph. */
  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    const decks = this.host.decks();
    for (const [id, audio] of this.audio) {
      const deck = decks.find((candidate) => candidate.id === id);
      if (deck !== undefined && Number.isFinite(audio.element.currentTime) && audio.pendingSeek === null) {
        deck.currentTime = audio.element.currentTime;
      }
      this.release(audio);
    }
    this.audio.clear();
    const graph = this.graph;
    this.graph = null;
    if (graph !== null) {
      graph.close().catch((error: unknown) => console.warn("Closing the mixer's audio context failed:", errorText(error)));
    }
  }

  /** Moves a deck's playback to `seconds`, or to there once its new source loaded. */
  seek(id: string, seconds: number): void {
    const audio = this.audio.get(id);
    if (audio === undefined) return;
    if (audio.pendingSeek !== null) audio.pendingSeek = seconds;
    else audio.element.currentTime = seconds;
  }

  /**
   * Brings the audio objects in line with the decks: one element per playable
   * deck whose file the library knows (the shell serves nothing else), the
   * right URL on each, elements of removed decks released; then gains and
   * playback.
   */
  reconcile(): void {
    if (this.disposed) return;
    const wanted = new Set<string>();
    for (const deck of this.host.decks()) {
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
        this.host.setStatus(deck.id, "ready");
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

  /** Audible decks play, all others are paused. */
  syncPlayback(): void {
    if (this.disposed) return;
    const decks = this.host.decks();
    const cue = anyCue(decks);
    for (const deck of decks) {
      const audio = this.audio.get(deck.id);
      if (audio === undefined) continue;
      const element = audio.element;
      const shouldPlay = this.gestured && isAudible(deck, cue) && deck.audioStatus !== "error";
      if (!shouldPlay) {
        if (!element.paused) element.pause();
        if (deck.audioStatus === "playing" || (deck.audioStatus === "blocked" && !deck.isPlaying)) {
          this.host.setStatus(deck.id, "ready");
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
          this.host.setStatus(id, "playing");
          this.host.wake();
        },
        (error: unknown) => {
          audio.playPending = false;
          if (this.audio.get(id) !== audio || this.disposed) return;
          if (isAutoplayRefusal(error)) {
            this.host.setStatus(id, "blocked", AUTOPLAY_BLOCKED_MESSAGE);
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

  /** Every deck's gain for the current plan settings, then the master's. */
  applyGains(): void {
    const settings = this.host.planSettings();
    for (const deck of this.host.decks()) {
      const chain = this.audio.get(deck.id)?.chain;
      if (chain == null) continue;
      chain.setGain(linearFromDb(deckGainDb(deck, deckEstimate(deck, settings))));
    }
    this.applyMasterGain();
  }

  applyMasterGain(): void {
    this.graph?.setMasterGain(this.host.masterGain());
  }

  private deck(id: string): MixerChannel | undefined {
    return this.host.decks().find((deck) => deck.id === id);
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
    const gain =
      deck === undefined ? 0 : linearFromDb(deckGainDb(deck, deckEstimate(deck, this.host.planSettings())));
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
      this.host.setStatus(id, "ready");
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
    this.host.statusChanged();
  }

  private onMediaError(id: string, audio: DeckAudio): void {
    if (this.audio.get(id) !== audio) return;
    this.host.loadFailed(id, loadErrorMessage(audio.element.error?.code));
  }

  /** "Positions only when playback stops": a pause writes the position back. */
  private onElementPaused(id: string, audio: DeckAudio): void {
    if (this.audio.get(id) !== audio) return;
    const deck = this.deck(id);
    if (deck === undefined) return;
    if (audio.pendingSeek === null && Number.isFinite(audio.element.currentTime)) {
      deck.currentTime = audio.element.currentTime;
    }
    this.host.positionSaved();
  }
}
