// The mixer's metering loop: one animation frame at a time it reads each
// heard deck's analysers, feeds the deck and master meters, keeps the scope
// history, watches for frozen decks and asks the views to refresh at most
// every 100 ms. It sleeps when nothing is heard and every meter is at rest.
//
// The meters are updated in place (no allocation per frame): the decks'
// meter fields and this loop's master meter and scratch levels.

import { anyCue, FLOOR_METER, isAudible, type MeterLevels, type MixerChannel } from "./deck";
import { readPosition, recoverFrozen, type DeckAudio } from "./deckAudio";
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
import { watchStall } from "./stallWatch";

/** HTMLMediaElement.HAVE_CURRENT_DATA: the element has audio at its position. */
const HAVE_CURRENT_DATA = 2;

/** Animation frames and their clock (ms), injectable for tests. */
export interface FrameScheduler {
  request(callback: (nowMs: number) => void): number;
  cancel(handle: number): void;
}

export const animationFrames: FrameScheduler = {
  request: (callback) => requestAnimationFrame(callback),
  cancel: (handle) => cancelAnimationFrame(handle),
};

/** What the loop reads from the mixer on every frame. */
export interface MeteringSource {
  decks(): readonly MixerChannel[];
  audio(id: string): DeckAudio | undefined;
  /** The audio graph exists and runs, so its analysers hold samples. */
  graphRunning(): boolean;
  ceilingDbtp(): number;
  /** The views re-read the mixer. */
  refresh(): void;
}

export class MeteringLoop {
  private readonly frames: FrameScheduler;
  private readonly source: MeteringSource;

  private readonly masterMeter: MeterLevels = { ...FLOOR_METER };
  private readonly scopeHistory: ScopePoint[] = [];
  private readonly masterSum = new MasterSum();
  private readonly linearScratch: LinearLevels = { lPeak: 0, rPeak: 0, lRms: 0, rRms: 0 };
  private readonly shownScratch: LinearLevels = { lPeak: 0, rPeak: 0, lRms: 0, rRms: 0 };

  private frameHandle: number | null = null;
  private lastFrameMs: number | null = null;
  private lastRefreshMs = -Infinity;
  private enabled = false;
  private stopped = false;

  constructor(frames: FrameScheduler, source: MeteringSource) {
    this.frames = frames;
    this.source = source;
  }

  get master(): Readonly<MeterLevels> {
    return this.masterMeter;
  }
  get scope(): readonly ScopePoint[] {
    return this.scopeHistory;
  }
  /** A frame is scheduled. */
  get looping(): boolean {
    return this.frameHandle !== null;
  }

  /** From now on `wake` schedules frames. */
  enable(): void {
    if (!this.stopped) this.enabled = true;
  }

  /** Cancels the next frame for good. */
  stop(): void {
    this.stopped = true;
    this.enabled = false;
    if (this.frameHandle !== null) this.frames.cancel(this.frameHandle);
    this.frameHandle = null;
  }

  /** Starts the loop if it sleeps. */
  wake(): void {
    if (!this.enabled || this.frameHandle !== null) return;
    this.lastFrameMs = null;
    this.frameHandle = this.frames.request((now) => this.frame(now));
  }

  /** Clip latches and holds of the master. */
  clearMasterLatches(): void {
    clearLatches(this.masterMeter);
  }

  /** One animation frame (public for tests that drive frames by hand). */
  frame(nowMs: number): void {
    this.frameHandle = null;
    if (this.stopped) return;
    const dt = frameSeconds(this.lastFrameMs, nowMs);
    this.lastFrameMs = nowMs;
    const ceiling = this.source.ceilingDbtp();
    const running = this.source.graphRunning();
    const decks = this.source.decks();
    const cue = anyCue(decks);
    this.masterSum.reset();
    let audible = false;

    for (const deck of decks) {
      const heard = isAudible(deck, cue);
      audible ||= heard;
      const audio = this.source.audio(deck.id);
      const sounding = audio !== undefined && !audio.element.paused;
      // While a new source loads, its position is not the deck's yet.
      if (sounding && audio.pendingSeek === null) readPosition(deck, audio.element);
      if (audio !== undefined) {
        const watching = sounding && deck.isPlaying && audio.pendingSeek === null;
        const action = watchStall(audio.stall, watching, audio.element.currentTime, dt);
        if (action !== "none") recoverFrozen(audio, action);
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

    const resting = meterAtRest(this.masterMeter) && decks.every((deck) => meterAtRest(deck));
    if (nowMs - this.lastRefreshMs >= VIEW_REFRESH_MS) {
      this.lastRefreshMs = nowMs;
      if (measured || !resting) pushScopePoint(this.scopeHistory, this.masterMeter);
      this.source.refresh();
    }

    if (audible || !resting) {
      this.frameHandle = this.frames.request((now) => this.frame(now));
    } else {
      // Asleep until the next change; the view shows the final state.
      this.lastFrameMs = null;
      this.source.refresh();
    }
  }
}
