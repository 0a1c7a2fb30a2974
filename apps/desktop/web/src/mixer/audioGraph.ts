// The mixer's audio graph, behind a small interface so the screen can run on
// a fake where there is no Web Audio (tests):
//
//   audio element → media-element source → deck gain → splitter (2) → analyser L / analyser R
//                                           deck gain → master gain → output
//
// The analysers sit before the master gain, so decks are metered even while
// the monitor is off. One graph per visit of the mixer: created on the first
// user action, closed when the screen goes away. Runs on the script thread.

import { ANALYSER_FFT_SIZE, ANALYSER_WINDOW } from "./metering";

/** Smoothing time constants of gain changes, seconds. */
export const DECK_GAIN_SMOOTHING_S = 0.02;
export const MASTER_GAIN_SMOOTHING_S = 0.03;

/** The part of an HTML audio element the mixer uses. */
export interface MixerMediaElement {
  src: string;
  loop: boolean;
  preload: string;
  crossOrigin: string | null;
  currentTime: number;
  readonly duration: number;
  readonly paused: boolean;
  readonly readyState: number;
  readonly error: { readonly code: number } | null;
  play(): Promise<void>;
  pause(): void;
  load(): void;
  removeAttribute(name: string): void;
  addEventListener(type: string, listener: () => void): void;
  removeEventListener(type: string, listener: () => void): void;
}

/** One deck's part of the graph. */
export interface DeckChain {
  /** The deck gain as a linear factor, applied with a 0.02 s time constant. */
  setGain(linear: number): void;
  /**
   * The analysers' latest 512 time-domain samples per side. The arrays are
   * owned by the chain and overwritten by the next read.
   */
  read(): { left: Float32Array; right: Float32Array };
  disconnect(): void;
}

export interface MixerAudioGraph {
  /** "running" while audio flows; "suspended" until resumed; "closed" at the end. */
  readonly state: string;
  resume(): Promise<void>;
  /** The master gain as a linear factor, applied with a 0.03 s time constant. */
  setMasterGain(linear: number): void;
  /** Routes an element through a new deck chain. Throws when the element cannot be routed. */
  connect(element: MixerMediaElement, initialGain: number): DeckChain;
  close(): Promise<void>;
}

/** Where the mixer gets its elements and its graph from. */
export interface MixerAudioPlatform {
  createElement(): MixerMediaElement;
  /** A new graph, or null where the webview offers no Web Audio. */
  createGraph(): MixerAudioGraph | null;
}

type AudioContextConstructor = new () => AudioContext;

function audioContextConstructor(): AudioContextConstructor | undefined {
  const scope = globalThis as { AudioContext?: AudioContextConstructor; webkitAudioContext?: AudioContextConstructor };
  return scope.AudioContext ?? scope.webkitAudioContext;
}

/** The graph on the webview's Web Audio; null when there is none. */
export function createWebAudioGraph(): MixerAudioGraph | null {
  const Context = audioContextConstructor();
  if (Context === undefined) return null;
  const context = new Context();
  const master = context.createGain();
  master.gain.value = 0;
  master.connect(context.destination);

  return {
    get state() {
      return context.state;
    },
    resume: () => context.resume(),
    setMasterGain(linear) {
      master.gain.setTargetAtTime(linear, context.currentTime, MASTER_GAIN_SMOOTHING_S);
    },
    connect(element, initialGain) {
      const source = context.createMediaElementSource(element as unknown as HTMLMediaElement);
      const gain = context.createGain();
      gain.gain.value = initialGain;
      const splitter = context.createChannelSplitter(2);
      const left = context.createAnalyser();
      const right = context.createAnalyser();
      left.fftSize = ANALYSER_FFT_SIZE;
      right.fftSize = ANALYSER_FFT_SIZE;
      source.connect(gain);
      gain.connect(splitter);
      splitter.connect(left, 0);
      splitter.connect(right, 1);
      gain.connect(master);

      // An analyser hands out its whole window oldest first; the latest 512
      // samples are its second half. Buffers and views are made once.
      const leftWindow = new Float32Array(ANALYSER_FFT_SIZE);
      const rightWindow = new Float32Array(ANALYSER_FFT_SIZE);
      const latest = {
        left: leftWindow.subarray(ANALYSER_FFT_SIZE - ANALYSER_WINDOW),
        right: rightWindow.subarray(ANALYSER_FFT_SIZE - ANALYSER_WINDOW),
      };

      return {
        setGain(linear) {
          gain.gain.setTargetAtTime(linear, context.currentTime, DECK_GAIN_SMOOTHING_S);
        },
        read() {
          left.getFloatTimeDomainData(leftWindow);
          right.getFloatTimeDomainData(rightWindow);
          return latest;
        },
        disconnect() {
          for (const node of [source, gain, splitter, left, right]) {
            try {
              node.disconnect();
            } catch {
              // Already disconnected.
            }
          }
        },
      };
    },
    close: () => (context.state === "closed" ? Promise.resolve() : context.close()),
  };
}

export const webAudioPlatform: MixerAudioPlatform = {
  createElement: () => document.createElement("audio"),
  createGraph: createWebAudioGraph,
};
