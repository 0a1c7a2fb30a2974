import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AnalysisResult, LibraryTrack } from "../../client/types";
import type { DeckChain, MixerAudioGraph, MixerAudioPlatform, MixerMediaElement } from "../../mixer/audioGraph";
import type { FrameScheduler } from "../../mixer/meteringLoop";
import { ANALYSER_WINDOW } from "../../mixer/metering";
import { testContext, type TestContext } from "../../testing/fakes";
import { EMPTY_METADATA, track } from "../../testing/records";
import { AppContextValue } from "../appContext";
import { MixerScreen } from "../screens/MixerScreen";
import { Notice } from "../Notice";

// ---- Fakes for the webview's media and Web Audio ----

class FakeElement implements MixerMediaElement {
  src = "";
  loop = false;
  preload = "";
  crossOrigin: string | null = null;
  currentTime = 0;
  duration = Number.NaN;
  paused = true;
  readyState = 0;
  error: { code: number } | null = null;
  /** Set to make play() fail as the autoplay policy does. */
  blockPlay = false;
  loads = 0;
  private readonly listeners = new Map<string, Set<() => void>>();

  play(): Promise<void> {
    if (this.blockPlay) return Promise.reject(new DOMException("not allowed", "NotAllowedError"));
    this.paused = false;
    return Promise.resolve();
  }
  pause(): void {
    if (this.paused) return;
    this.paused = true;
    this.emit("pause");
  }
  load(): void {
    this.loads += 1;
    this.readyState = 0;
  }
  removeAttribute(name: string): void {
    if (name === "src") this.src = "";
  }
  addEventListener(type: string, listener: () => void): void {
    if (!this.listeners.has(type)) this.listeners.set(type, new Set());
    this.listeners.get(type)!.add(listener);
  }
  removeEventListener(type: string, listener: () => void): void {
    this.listeners.get(type)?.delete(listener);
  }
  emit(type: string): void {
    for (const listener of [...(this.listeners.get(type) ?? [])]) listener();
  }
  /** The media arrived: a length and data at the position. */
  arrive(durationSeconds: number): void {
    this.duration = durationSeconds;
    this.readyState = 4;
    this.emit("loadedmetadata");
  }
}

/** A chain whose analysers see a sine of `amplitude` (linear) times the deck gain. */
class FakeChain implements DeckChain {
  gain: number;
  amplitude = 0.5;
  disconnected = false;
  private readonly left = new Float32Array(ANALYSER_WINDOW);
  private readonly right = new Float32Array(ANALYSER_WINDOW);
  constructor(
    readonly element: FakeElement,
    initialGain: number,
  ) {
    this.gain = initialGain;
  }
  setGain(linear: number): void {
    this.gain = linear;
  }
  read() {
    for (let index = 0; index < ANALYSER_WINDOW; index += 1) {
      const sample = this.amplitude * this.gain * Math.sin((2 * Math.PI * index) / 32);
      this.left[index] = sample;
      this.right[index] = sample;
    }
    return { left: this.left, right: this.right };
  }
  disconnect(): void {
    this.disconnected = true;
  }
}

class FakeGraph implements MixerAudioGraph {
  state = "running";
  masterGain = -1;
  readonly chains: FakeChain[] = [];
  closed = false;
  resume(): Promise<void> {
    this.state = "running";
    return Promise.resolve();
  }
  setMasterGain(linear: number): void {
    this.masterGain = linear;
  }
  connect(element: MixerMediaElement, initialGain: number): DeckChain {
    const chain = new FakeChain(element as FakeElement, initialGain);
    this.chains.push(chain);
    return chain;
  }
  close(): Promise<void> {
    this.closed = true;
    this.state = "closed";
    return Promise.resolve();
  }
  chainOf(element: FakeElement): FakeChain {
    const chain = this.chains.find((candidate) => candidate.element === element && !candidate.disconnected);
    if (chain === undefined) throw new Error("element not connected");
    return chain;
  }
}

function fakePlatform() {
  const elements: FakeElement[] = [];
  const graphs: FakeGraph[] = [];
  const platform: MixerAudioPlatform = {
    createElement: () => {
      const element = new FakeElement();
      elements.push(element);
      return element;
    },
    createGraph: () => {
      const graph = new FakeGraph();
      graphs.push(graph);
      return graph;
    },
  };
  return { platform, elements, graphs };
}

/** Animation frames run by hand, with a clock in ms. */
function manualFrames() {
  let pending: ((now: number) => void) | null = null;
  let now = 1000;
  const frames: FrameScheduler = {
    request(callback) {
      pending = callback;
      return 1;
    },
    cancel() {
      pending = null;
    },
  };
  return {
    frames,
    get scheduled() {
      return pending !== null;
    },
    /** Runs frames every `stepMs` for `durationMs`. */
    run(durationMs: number, stepMs = 20) {
      for (let elapsed = 0; elapsed < durationMs; elapsed += stepMs) {
        const callback = pending;
        if (callback === null) return;
        pending = null;
        now += stepMs;
        callback(now);
      }
    },
  };
}

// ---- Records ----

function analysis(lufs: number, truePeak: number): AnalysisResult {
  return {
    schemaVersion: "1.0.0",
    algorithmId: "itu-r-bs1770-4-dj-v1",
    sourceFingerprint: "a".repeat(64),
    analyzedTimestampUtc: 1,
    integratedLufs: lufs,
    shortTermMaxLufs: lufs + 2,
    shortTermPercentileLufs: lufs,
    representativeDjLufs: lufs,
    samplePeakDbfs: truePeak - 0.2,
    truePeakDbtp: truePeak,
    isSilentOrInsufficient: false,
    warnings: [],
    analyzerVersion: "lumetra-analyzer 1.4.1",
  };
}

function libraryTrack(path: string, title: string, lufs: number, truePeak: number, extra: Partial<LibraryTrack> = {}) {
  const base = track(path, { stage: "Ready", analysis: analysis(lufs, truePeak) });
  return {
    ...base,
    source: { ...base.source, durationSeconds: 200, metadataSummary: { ...EMPTY_METADATA, title, artist: "Kora", bpm: 124 } },
    ...extra,
  } satisfies LibraryTrack;
}

const CONVERTED = libraryTrack("/music/Alpha.wav", "Alpha", -5.43, 0.78, {
  stage: "Completed",
  completedOutput: {
    passId: "job-1:/music/Alpha.wav",
    path: "/out/Alpha.wav",
    fingerprint: "b".repeat(64),
    sourceFingerprint: "a".repeat(64),
    targetLufs: -12,
    ceilingDbtp: -1,
    mode: "PreserveDynamics",
  },
});
const BRAVO = libraryTrack("/music/Bravo.mp3", "Bravo", -9, -2);
const CHARLIE = libraryTrack("/music/Charlie.flac", "Charlie", -14, -1.5);
const DELTA_AIFF = libraryTrack("/music/Delta.aiff", "Delta", -10, -1);

// ---- Harness ----

let root: HTMLElement;

function setWindowWidth(width: number) {
  (window as unknown as { happyDOM: { setViewport(size: { width: number; height: number }): void } }).happyDOM.setViewport({
    width,
    height: 900,
  });
}

beforeEach(() => {
  setWindowWidth(1440);
  root = document.createElement("div");
  document.body.appendChild(root);
});

afterEach(() => {
  act(() => render(null, root));
  root.remove();
});

const mediaUrl = (path: string) => `http://media.test/media?path=${encodeURIComponent(path)}`;

function mount(ctx: TestContext, platform: MixerAudioPlatform, frames: FrameScheduler) {
  act(() =>
    render(
      <AppContextValue.Provider value={ctx}>
        <MixerScreen platform={platform} frames={frames} mediaUrl={mediaUrl} />
        <Notice />
      </AppContextValue.Provider>,
      root,
    ),
  );
}

const all = (testId: string) => [...root.querySelectorAll<HTMLElement>(`[data-testid="${testId}"]`)];
const one = (testId: string, within: ParentNode = root) => {
  const found = within.querySelector<HTMLElement>(`[data-testid="${testId}"]`);
  if (found === null) throw new Error(`no ${testId}`);
  return found;
};
const decks = () => all("mixer-deck");
const deckPart = (deckIndex: number, testId: string) => one(testId, decks()[deckIndex]!);
const click = (element: HTMLElement) => act(() => element.click());
const notice = () => root.querySelector('[data-testid="notice"]')?.textContent ?? null;
const peakOf = (deckIndex: number) => Number(deckPart(deckIndex, "deck-peak-readout").dataset.peakDb);
const masterPeak = () => Number(one("master-meter").dataset.peakDb);
const flush = () => act(async () => {});

describe("Mixer Preview screen", () => {
  it("loads three decks, plays and meters them, follows CUE, audition and removal, and keeps the session", async () => {
    const ctx = testContext();
    ctx.store.set({ tracks: [CONVERTED, BRAVO, CHARLIE] });
    const { platform, elements, graphs } = fakePlatform();
    const clock = manualFrames();
    mount(ctx, platform, clock.frames);

    expect(one("mixer-screen")).not.toBeNull();
    expect(one("mixer-empty").textContent).toContain("No decks loaded");
    expect(one("deck-count").textContent).toBe("Decks: 0/8");

    // Three decks from the Deck Loader; a second click on a loaded track only selects it.
    const loader = all("deck-loader-item");
    expect(loader.map((row) => row.dataset.trackId)).toEqual([CONVERTED.id, BRAVO.id, CHARLIE.id]);
    expect(loader[0]!.textContent).toContain("WAV • -5.4 LUFS • 124 BPM");
    click(loader[0]!);
    expect(notice()).toBe('Added "Alpha" to Channel 01');
    click(all("deck-loader-item")[1]!);
    click(all("deck-loader-item")[2]!);
    expect(notice()).toBe('Added "Charlie" to Channel 03');
    click(all("deck-loader-item")[0]!);
    expect(notice()).toBe('"Alpha" is already loaded on Deck 01.');
    expect(decks().map((deck) => deck.dataset.trackId)).toEqual([CONVERTED.id, BRAVO.id, CHARLIE.id]);
    expect(decks().map((deck) => deck.dataset.deckIndex)).toEqual(["0", "1", "2"]);
    expect(all("deck-loader-badge").map((badge) => badge.textContent)).toEqual(["D01", "D02", "D03"]);
    expect(one("deck-count").textContent).toBe("Decks: 3/8");
    expect(decks()[0]!.className).toContain("deck--selected");
    expect(one("channel-inspector").textContent).toContain("CH 01");

    // One element per deck, loadable by the shell; in Norm audition the converted deck plays its output.
    expect(elements).toHaveLength(3);
    expect(elements.map((element) => element.src)).toEqual([
      mediaUrl("/out/Alpha.wav"),
      mediaUrl("/music/Bravo.mp3"),
      mediaUrl("/music/Charlie.flac"),
    ]);
    expect(elements.every((element) => element.crossOrigin === "anonymous" && element.loop && element.preload === "auto")).toBe(true);
    expect(graphs).toHaveLength(0); // no audio graph before a user action
    for (const element of elements) element.arrive(200);

    // Pro DJ line: source → planned loudness (-5.43 at -12 LUFS / -1 dBTP, PreserveDynamics).
    expect(deckPart(0, "deck-line").textContent).toBe("124 BPM • WAV • 44.1k • -5.4 → -12.0 LUFS");
    // With the target moved since, the converted deck still shows the gain its output was made
    // with; a deck without an output shows the estimate for the new target.
    act(() => ctx.store.set({ targetLufs: -9 }));
    expect(one("inspector-gain").textContent).toBe("-6.57 dB");
    expect(one("inspector-gain-row").textContent).toContain("Gain in Output File:");
    expect(one("inspector-gain-row").title).toBe(
      "The gain the output file was made with: Preserve Dynamics, target -12.0 LUFS, ceiling -1.0 dBTP.",
    );
    expect(deckPart(0, "deck-line").textContent).toBe("124 BPM • WAV • 44.1k • -5.4 → -12.0 LUFS");
    click(decks()[1]!);
    expect(one("inspector-gain").textContent).toBe("+0.00 dB");
    expect(one("inspector-gain-row").textContent).toContain("Applied Gain Plan:");
    act(() => ctx.store.set({ targetLufs: -12 }));
    click(decks()[0]!);

    // Play deck 1: the graph is created, the output plays at unity (its gain is in the file).
    click(deckPart(0, "deck-play"));
    await flush();
    expect(graphs).toHaveLength(1);
    const graph = graphs[0]!;
    expect(graph.chainOf(elements[0]!).gain).toBeCloseTo(1, 10);
    expect(graph.masterGain).toBe(0); // the monitor starts off
    expect(elements[0]!.paused).toBe(false);
    expect(deckPart(0, "deck-audio-status").dataset.status).toBe("playing");
    expect(deckPart(0, "deck-peak-readout").textContent).toBe("-∞ dB");

    // The metering loop: a 0.5 sine reads about -6 dB (meters sit before the master gain).
    act(() => clock.run(200));
    expect(peakOf(0)).toBeCloseTo(-6.02, 1);
    expect(deckPart(0, "deck-peak-readout").textContent).toBe("-6.0 dB");
    expect(masterPeak()).toBeCloseTo(-6.02, 1);
    expect(one("master-scope").dataset.points).not.toBe("0");
    // The master's light says what it sums.
    expect(one("master-clip-button").title).toBe(
      "0dB GUARD: lights OVER when the master bus, the sum of the decks heard (1 now), goes above 0 dB. Click to clear.",
    );

    // The fader feeds the deck gain.
    act(() => {
      one("deck-fader", decks()[0]!).dispatchEvent(new KeyboardEvent("keydown", { key: "PageDown", bubbles: true }));
    });
    expect(deckPart(0, "deck-fader-readout").textContent).toBe("-3.0dB");
    expect(graph.chainOf(elements[0]!).gain).toBeCloseTo(10 ** (-3 / 20), 6);
    act(() => {
      one("deck-fader", decks()[0]!).dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    });
    expect(deckPart(0, "deck-fader-readout").textContent).toBe("+0.0dB");

    // Play All, then CUE on deck 2: only deck 2 is heard, metered and summed on the master.
    click(one("mixer-play-all"));
    await flush();
    expect(one("mixer-play-all").textContent).toBe("Pause All");
    expect(elements.map((element) => element.paused)).toEqual([false, false, false]);
    // Bravo at -9 LUFS to -12: -3 dB of plan gain on the source.
    expect(graph.chainOf(elements[1]!).gain).toBeCloseTo(10 ** (-3 / 20), 6);
    graph.chainOf(elements[1]!).amplitude = 0.8;
    click(deckPart(1, "deck-cue"));
    await flush();
    expect(elements.map((element) => element.paused)).toEqual([true, false, true]);
    act(() => clock.run(2000));
    const cued = peakOf(1);
    expect(cued).toBeCloseTo(20 * Math.log10(0.8 * 10 ** (-3 / 20)), 1);
    expect(peakOf(0)).toBe(-60);
    expect(peakOf(2)).toBe(-60);
    expect(masterPeak()).toBeCloseTo(cued, 6);
    click(deckPart(1, "deck-cue"));
    await flush();

    // Raw audition: the converted deck switches to its source from the same position, still playing.
    elements[0]!.currentTime = 50;
    click(one("audition-raw"));
    expect(notice()).toBe("Before (Raw): Unnormalized club mixer levels");
    expect(elements[0]!.src).toBe(mediaUrl("/music/Alpha.wav"));
    elements[0]!.currentTime = 0; // a new source starts at 0 until the seek
    elements[0]!.arrive(200);
    expect(elements[0]!.currentTime).toBe(50);
    expect(decks()[0]!.querySelector('[data-testid="deck-play"]')!.getAttribute("aria-pressed")).toBe("true");
    expect(graph.chainOf(elements[0]!).gain).toBeCloseTo(1, 10); // raw: no plan gain

    // Removing deck 1 renumbers the others.
    click(deckPart(0, "deck-remove"));
    expect(notice()).toBe("Channel removed from mixer.");
    expect(decks().map((deck) => deck.getAttribute("aria-label"))).toEqual(["CH 01", "CH 02"]);
    expect(elements[0]!.src).toBe("");
    expect(graph.chains[0]!.disconnected).toBe(true);

    // Leaving saves positions, releases the elements and closes the graph.
    elements[1]!.currentTime = 33;
    act(() => render(null, root));
    expect(graph.closed).toBe(true);
    expect(elements.every((element) => element.src === "" && element.paused)).toBe(true);
    const session = ctx.store.get().mixerSession!;
    expect(session.auditionMode).toBe("raw");
    expect(session.channels.map((channel) => [channel.deckNumber, channel.trackId, channel.isPlaying, channel.lPeak])).toEqual([
      [1, BRAVO.id, false, -60],
      [2, CHARLIE.id, false, -60],
    ]);
    expect(session.channels[0]!.currentTime).toBe(33);

    // Coming back restores the decks, paused at their positions.
    const again = fakePlatform();
    mount(ctx, again.platform, manualFrames().frames);
    expect(decks().map((deck) => deck.dataset.trackId)).toEqual([BRAVO.id, CHARLIE.id]);
    expect(again.elements.every((element) => element.paused)).toBe(true);
    again.elements[0]!.arrive(200);
    expect(again.elements[0]!.currentTime).toBe(33);
  });

  it("handles unsupported files, a blocked start, phrase jumps and a library that changes", async () => {
    const ctx = testContext();
    ctx.store.set({ tracks: [BRAVO, DELTA_AIFF] });
    const { platform, elements, graphs } = fakePlatform();
    const clock = manualFrames();
    mount(ctx, platform, clock.frames);

    click(all("deck-loader-item")[0]!);
    click(all("deck-loader-item")[1]!);
    expect(elements).toHaveLength(1); // the AIFF deck never gets an element
    expect(deckPart(1, "deck-audio-status").dataset.status).toBe("unsupported");
    expect(deckPart(1, "deck-audio-status").getAttribute("title")).toBe(
      "Format preview is not supported natively in WebView; DSP analysis & batch processing are unaffected.",
    );
    expect((deckPart(1, "deck-play") as HTMLButtonElement).disabled).toBe(true);
    expect(deckPart(0, "deck-audio-status").getAttribute("title")).toBe("Local file playback via Web Audio analyser");

    // The autoplay policy refuses: "blocked", and a click in the mixer tries again.
    const element = elements[0]!;
    element.arrive(200);
    element.blockPlay = true;
    click(deckPart(0, "deck-play"));
    await flush();
    expect(deckPart(0, "deck-audio-status").dataset.status).toBe("blocked");
    expect(deckPart(0, "deck-audio-status").getAttribute("title")).toBe(
      "Click Play All or anywhere in mixer to start audio preview.",
    );
    element.blockPlay = false;
    act(() => {
      one("mixer-screen").dispatchEvent(new Event("pointerdown", { bubbles: true }));
    });
    await flush();
    expect(element.paused).toBe(false);
    expect(deckPart(0, "deck-audio-status").dataset.status).toBe("playing");

    // "drop" on a 200 s file keeps returning to 120 s.
    click(deckPart(0, "deck-phrase-drop"));
    expect(element.currentTime).toBe(120);
    element.currentTime = 124.5;
    act(() => clock.run(40));
    expect(element.currentTime).toBe(120);
    element.currentTime = 123;
    act(() => clock.run(40));
    expect(element.currentTime).toBe(123);

    // Frozen: the deck plays but its position stands still. After about 2 s it is seeked
    // again where it stands; when that does not free it, its file is reloaded there.
    const loadsBefore = element.loads;
    act(() => clock.run(2100));
    expect(element.loads).toBe(loadsBefore);
    expect(element.currentTime).toBe(123);
    act(() => clock.run(2100));
    expect(element.loads).toBe(loadsBefore + 1);
    element.currentTime = 0; // a reloaded element starts at 0 until the seek
    act(() => element.arrive(200));
    expect(element.currentTime).toBe(123);
    expect(element.paused).toBe(false);

    // The monitor: master gain = volume × 0.25 while on.
    click(one("monitor-toggle"));
    expect(one("monitor-toggle").textContent).toBe("● Monitor ON");
    expect(graphs[0]!.masterGain).toBeCloseTo(0.2, 10);

    // Pausing lets the meters fall to the floor and the loop goes to sleep.
    act(() => clock.run(200));
    expect(peakOf(0)).toBeGreaterThan(-60);
    click(deckPart(0, "deck-play"));
    act(() => clock.run(3000));
    expect(peakOf(0)).toBe(-60);
    expect(clock.scheduled).toBe(false);
    expect(one("mixer-screen").dataset.looping).toBe("false");

    // A track leaving the library takes its deck along.
    act(() => ctx.store.set({ tracks: [DELTA_AIFF] }));
    expect(decks().map((deck) => [deck.getAttribute("aria-label"), deck.dataset.trackId])).toEqual([["CH 01", DELTA_AIFF.id]]);
    expect(element.src).toBe("");
  });

  it("lights OVER when two decks under the ceiling add up above 0 dB, and says so", async () => {
    const ctx = testContext();
    ctx.store.set({ tracks: [BRAVO, CHARLIE] });
    const { platform, elements, graphs } = fakePlatform();
    const clock = manualFrames();
    mount(ctx, platform, clock.frames);
    for (const row of all("deck-loader-item")) click(row);
    for (const element of elements) element.arrive(200);
    click(one("mixer-play-all"));
    await flush();
    // Each deck peaks near -1.6 dB, under 0 dB alone; together the master goes over.
    for (const element of elements) graphs[0]!.chainOf(element).amplitude = 1.2;
    act(() => clock.run(500));
    expect(Math.max(peakOf(0), peakOf(1))).toBeLessThan(0);
    expect(masterPeak()).toBeGreaterThan(0);
    expect(one("master-clip-button").textContent).toBe("OVER 0dB");
    expect(one("master-clip-button").title).toBe(
      "OVER: the master bus went above 0 dB. It is the sum of the decks heard (2 now), each at its gain, trim and fader: decks that each stay under the ceiling can add up to more than 0 dB together. Lower a fader or a trim; click to clear.",
    );
  });

  it("offers the Add Track dialog and refuses a ninth deck", () => {
    const tracks = Array.from({ length: 9 }, (_, index) => libraryTrack(`/music/t${index + 1}.wav`, `T${index + 1}`, -10, -1));
    const ctx = testContext();
    ctx.store.set({ tracks });
    const { platform } = fakePlatform();
    mount(ctx, platform, manualFrames().frames);

    click(one("load-track-button"));
    expect(one("add-track-dialog").textContent).toContain("Add Track Channel to DJ Mixer");
    const rows = all("add-track-row");
    expect(rows[0]!.textContent).toContain("Kora • WAV • -10.0 LUFS • TP: -1.00 dBTP");
    for (const button of all("add-to-deck").slice(0, 8)) click(button);
    expect(all("add-to-deck").map((button) => button.textContent).slice(0, 3)).toEqual(["Deck 01", "Deck 02", "Deck 03"]);
    click(all("add-to-deck")[8]!);
    expect(notice()).toBe("Maximum 8 channels allowed in DJ Mixer.");
    expect(decks()).toHaveLength(8);
    expect(root.querySelector('[data-testid="deck-add-slot"]')).toBeNull();

    act(() => {
      one("add-track-dialog").dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    });
    expect(root.querySelector('[data-testid="add-track-dialog"]')).toBeNull();
  });

  it("shows mixer notices for 2.8 s", () => {
    vi.useFakeTimers();
    try {
      const ctx = testContext();
      ctx.store.set({ tracks: [BRAVO] });
      mount(ctx, fakePlatform().platform, manualFrames().frames);
      click(one("reset-faders"));
      expect(notice()).toBe("All channel faders and trims reset to 0.0 dB Unity.");
      act(() => {
        vi.advanceTimersByTime(2700);
      });
      expect(notice()).not.toBeNull();
      act(() => {
        vi.advanceTimersByTime(200);
      });
      expect(notice()).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it("collapses the rails below 1,280 and 1,180 px, and lets them be toggled by hand", () => {
    vi.useFakeTimers();
    try {
      const ctx = testContext();
      ctx.store.set({ tracks: [BRAVO] });
      mount(ctx, fakePlatform().platform, manualFrames().frames);
      expect(one("mixer-left-rail").dataset.collapsed).toBe("false");
      expect(one("master-panel").dataset.collapsed).toBe("false");
      expect(root.querySelector('[data-testid="phrase-select"]')).toBeNull();

      setWindowWidth(1200);
      act(() => {
        window.dispatchEvent(new Event("resize"));
        vi.advanceTimersByTime(100);
      });
      expect(one("mixer-left-rail").dataset.collapsed).toBe("false");
      expect(one("master-panel").dataset.collapsed).toBe("true");
      expect(one("phrase-select")).not.toBeNull();
      expect(root.querySelector('[data-testid="channel-inspector"]')).toBeNull();

      setWindowWidth(1100);
      act(() => {
        window.dispatchEvent(new Event("resize"));
        vi.advanceTimersByTime(100);
      });
      expect(one("mixer-left-rail").dataset.collapsed).toBe("true");
      expect(one("deck-count").textContent).toBe("0/8");

      // By hand: the master panel opens again until the breakpoint's answer changes.
      click(one("master-panel-toggle"));
      expect(one("master-panel").dataset.collapsed).toBe("false");
    } finally {
      vi.useRealTimers();
    }
  });

  it("replaces a deck with a picked file, imports it and links the deck once the library holds it", async () => {
    const ctx = testContext({
      handlers: {
        pick_files_dialog: () => ["/drops/Echo.wav"],
        reset_cancel_analysis_flag: () => null,
        // The import's answer is not needed here: the library is set by hand below.
        discover_files_stream: () => new Promise(() => {}),
      },
    });
    ctx.store.set({ tracks: [BRAVO] });
    const { platform, elements } = fakePlatform();
    mount(ctx, platform, manualFrames().frames);
    click(all("deck-loader-item")[0]!);
    act(() => {
      deckPart(0, "deck-fader").dispatchEvent(new KeyboardEvent("keydown", { key: "PageDown", bubbles: true }));
    });

    click(one("inspector-replace"));
    await flush();
    await flush();
    expect(notice()).toBe('Loaded "Echo.wav" into Deck 01.');
    expect(ctx.backend.callsOf("discover_files_stream").map((args) => args.paths)).toEqual([["/drops/Echo.wav"]]);
    // Until the library holds the file the deck waits, and nothing is asked of the media server.
    expect(decks()).toHaveLength(1);
    expect(deckPart(0, "deck-title").textContent).toBe("Echo");
    expect(decks()[0]!.dataset.trackId).toBe("");
    expect(deckPart(0, "deck-fader-readout").textContent).toBe("-3.0dB"); // the channel keeps its fader
    expect(elements).toHaveLength(1);
    expect(elements[0]!.src).toBe("");

    const echo = libraryTrack("/drops/Echo.wav", "Echo Chamber", -11, -2);
    act(() => ctx.store.set({ tracks: [BRAVO, echo] }));
    expect(decks()[0]!.dataset.trackId).toBe(echo.id);
    expect(deckPart(0, "deck-title").textContent).toBe("Echo Chamber");
    expect(elements).toHaveLength(2);
    expect(elements[1]!.src).toBe(mediaUrl("/drops/Echo.wav"));
  });
});
