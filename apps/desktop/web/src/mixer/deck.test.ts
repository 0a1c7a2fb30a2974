import { describe, expect, it } from "vitest";
import type { AnalysisResult, LibraryTrack } from "../client/types";
import { plan, verification } from "../audit/testRecords";
import type { ProcessingMode } from "../client/types";
import { EMPTY_METADATA, track } from "../testing/records";
import {
  addTrackDeck,
  crateTracks,
  deckForDroppedFile,
  deckForTrack,
  deckGainDb,
  deckEstimate,
  loadFilesOntoDecks,
  removeDeck,
  sessionChannel,
  shownLoudness,
  syncDecksWithLibrary,
  trackFacts,
  type MixerChannel,
} from "./deck";
import { UNSUPPORTED_FORMAT_MESSAGE } from "./playback";

function analysis(values: Partial<AnalysisResult>): AnalysisResult {
  return {
    schemaVersion: "1.0.0",
    algorithmId: "itu-r-bs1770-4-dj-v1",
    sourceFingerprint: "a".repeat(64),
    analyzedTimestampUtc: 1,
    integratedLufs: null,
    shortTermMaxLufs: null,
    shortTermPercentileLufs: null,
    representativeDjLufs: null,
    samplePeakDbfs: null,
    truePeakDbtp: null,
    isSilentOrInsufficient: false,
    warnings: [],
    analyzerVersion: "lumetra-analyzer 1.4.1",
    ...values,
  };
}

function measured(path: string, extra: Partial<LibraryTrack> = {}): LibraryTrack {
  const base = track(path, { stage: "Ready", analysis: analysis({ representativeDjLufs: -5.43, integratedLufs: -6, truePeakDbtp: 0.78 }) });
  return { ...base, ...extra };
}

const OPTIONS = { normalized: true, phraseMode: "auto" as const };

function decksOf(tracks: LibraryTrack[]): MixerChannel[] {
  return tracks.map((t, index) => deckForTrack(t, { ...OPTIONS, deckNumber: index + 1 }));
}

describe("what a deck shows of its track", () => {
  it.each([
    {
      name: "tagged, measured, converted",
      track: measured("/m/a.flac", {
        source: {
          ...track("/m/a.flac").source,
          sampleRate: 48000,
          metadataSummary: { ...EMPTY_METADATA, title: "Night Drive", artist: "Kora", bpm: 124 },
        },
        stage: "Completed",
        completedOutput: {
          passId: "j:/m/a.flac",
          path: "/out/a.flac",
          fingerprint: "b".repeat(64),
          sourceFingerprint: "a".repeat(64),
          targetLufs: -12,
          ceilingDbtp: -1,
          mode: "PreserveDynamics",
        },
      }),
      expected: {
        title: "Night Drive",
        artist: "Kora",
        format: "FLAC • 48.0k",
        bpm: 124,
        sourceLufs: -5.43,
        sourceTruePeak: 0.78,
        crestFactor: 6.21,
        outputPath: "/out/a.flac",
        conversionStatus: "completed",
      },
    },
    {
      name: "untagged, integrated loudness only, processing",
      track: track("/m/Intro Mix.wav", {
        stage: "Processing",
        analysis: analysis({ integratedLufs: -9.5, truePeakDbtp: -8 }),
      }),
      expected: {
        title: "Intro Mix",
        artist: "Electronic Artist",
        format: "WAV • 44.1k",
        bpm: 128,
        sourceLufs: -9.5,
        sourceTruePeak: -8,
        crestFactor: 2,
        outputPath: undefined,
        conversionStatus: "processing",
      },
    },
    {
      name: "not measured yet: -14 LUFS, 0 dBTP; a cached analysis counts",
      track: track("/m/b.mp3"),
      expected: {
        title: "b",
        artist: "Electronic Artist",
        format: "MP3 • 44.1k",
        bpm: 128,
        sourceLufs: -14,
        sourceTruePeak: 0,
        crestFactor: 14,
        outputPath: undefined,
        conversionStatus: "unprocessed",
      },
    },
  ])("$name", ({ track: t, expected }) => {
    const facts = trackFacts(t);
    expect({
      title: facts.title,
      artist: facts.artist,
      format: facts.format,
      bpm: facts.bpm,
      sourceLufs: facts.sourceLufs,
      sourceTruePeak: facts.sourceTruePeak,
      crestFactor: facts.crestFactor,
      outputPath: facts.outputPath,
      conversionStatus: facts.conversionStatus,
    }).toEqual(expected);
  });

  it("gives a dropped file its stand-in values", () => {
    const deck = deckForDroppedFile("/in/Loop_02.aiff", { ...OPTIONS, deckNumber: 2 }, "channel-1-1");
    expect(deck).toMatchObject({
      id: "channel-1-1",
      deckNumber: 2,
      title: "Loop_02",
      artist: "Dropped Audio",
      format: "AIFF",
      bpm: 126,
      sourceLufs: -14,
      sourceTruePeak: 0,
      crestFactor: 11,
      // AIFF cannot be played by the webview.
      audioStatus: "unsupported",
      audioError: UNSUPPORTED_FORMAT_MESSAGE,
    });
    expect(deck.trackId).toBeUndefined();
  });
});

describe("gain and shown loudness", () => {
  const settings = { targetLufs: -12, ceilingDbtp: -1, mode: "PreserveDynamics" as const };

  it.each([
    { name: "normalized source: plan + trim + fader", normalized: true, output: false, expected: -6.57 + 1.5 - 3 },
    { name: "normalized output plays at unity", normalized: true, output: true, expected: 1.5 - 3 },
    { name: "raw: trim + fader only", normalized: false, output: true, expected: 1.5 - 3 },
  ])("$name", ({ normalized, output, expected }) => {
    const base = deckForTrack(measured("/m/a.wav"), { ...OPTIONS, deckNumber: 1 });
    const deck: MixerChannel = { ...base, normalized, trimDb: 1.5, faderDb: -3 };
    if (output) deck.outputPath = "/out/a.wav";
    expect(deckGainDb(deck, deckEstimate(deck, settings))).toBeCloseTo(expected, 10);
  });

  it("shows the plan's result when normalized, the source otherwise", () => {
    const deck = deckForTrack(measured("/m/a.wav"), { ...OPTIONS, deckNumber: 1 });
    const estimate = deckEstimate(deck, settings);
    expect(shownLoudness(deck, estimate)).toBeCloseTo(-12, 10);
    expect(shownLoudness({ ...deck, normalized: false }, estimate)).toBe(-5.43);
  });
});

describe("the gain of the file a converted deck plays", () => {
  // Today's settings: the mixer's own estimate for them is -6.57 dB (PreserveDynamics, -12 / -1).
  const settings = { targetLufs: -12, ceilingDbtp: -1, mode: "PreserveDynamics" as const };
  const output = (targetLufs: number, mode: ProcessingMode = "PreserveDynamics") => ({
    passId: "job:1",
    path: "/out/a.mp3",
    fingerprint: "b".repeat(64),
    sourceFingerprint: "a".repeat(64),
    targetLufs,
    ceilingDbtp: -1,
    mode,
  });
  const converted = (extra: Partial<LibraryTrack>) =>
    measured("/m/a.mp3", { stage: "Completed", verification: verification(), ...extra });

  it.each([
    {
      name: "frame gain in whole steps: the plan's -4.50, not the estimate",
      track: converted({
        plan: plan({ targetLufs: -10, requestedGainDb: -4.57, appliedGainDb: -4.5, shortfallDb: 0, selectedPath: "LossyFrameGain" }),
        completedOutput: output(-10),
      }),
      gain: -4.5,
      lufs: -9.93,
      peak: -3.72,
      limited: false,
    },
    {
      name: "re-planned for -12 since: the output's own -4 target, held by its ceiling",
      track: converted({ plan: plan({ targetLufs: -12, appliedGainDb: -6.57 }), completedOutput: output(-4) }),
      gain: -1.78,
      lufs: -7.21,
      peak: -1,
      limited: true,
    },
    {
      name: "made in MatchTarget: the whole request, the limiter keeps the ceiling",
      track: converted({ plan: plan({ targetLufs: -12, appliedGainDb: -6.57 }), completedOutput: output(-4, "MatchTarget") }),
      gain: 1.43,
      lufs: -4,
      peak: -1,
      limited: false,
    },
    { name: "no output: the estimate for today's settings", track: measured("/m/a.mp3"), gain: -6.57, lufs: -12, peak: -5.79, limited: false },
  ])("$name", ({ track: t, gain, lufs, peak, limited }) => {
    const deck = deckForTrack(t, { ...OPTIONS, deckNumber: 1 });
    const estimate = deckEstimate(deck, settings);
    expect(estimate.appliedGainDb).toBeCloseTo(gain, 10);
    expect(estimate.resultingLufs).toBeCloseTo(lufs, 10);
    expect(estimate.resultingTruePeakDbtp).toBeCloseTo(peak, 10);
    expect(estimate.limited).toBe(limited);
    // The output carries its gain: normalized, it plays at trim and fader only.
    if (deck.outputPath !== undefined) expect(deckGainDb({ ...deck, trimDb: 1, faderDb: -2 }, estimate)).toBe(-1);
  });

  it("follows the output when it is made again with other settings", () => {
    const before = converted({ plan: plan({ targetLufs: -12, appliedGainDb: -6.57 }), completedOutput: output(-4) });
    const decks = decksOf([before]);
    expect(decks[0]!.outputPlan?.appliedGainDb).toBe(-1.78);
    const after = { ...before, completedOutput: output(-12) };
    const synced = syncDecksWithLibrary(decks, [after]);
    expect(synced).not.toBe(decks);
    expect(synced[0]!.outputPlan).toEqual({ appliedGainDb: -6.57, targetLufs: -12, ceilingDbtp: -1, mode: "PreserveDynamics" });
  });
});

describe("decks and the library", () => {
  it("updates linked decks, removes decks of removed tracks, links dropped files and renumbers", () => {
    const a = measured("/m/a.wav");
    const b = measured("/m/b.wav");
    const decks = [
      ...decksOf([a, b]),
      deckForDroppedFile("/M/New.wav", { ...OPTIONS, deckNumber: 3 }, "channel-9-1"),
    ];
    expect(syncDecksWithLibrary(decks, [a, b])).toBe(decks);

    const renamed: LibraryTrack = {
      ...b,
      source: { ...b.source, metadataSummary: { ...EMPTY_METADATA, title: "B Side" } },
    };
    const arrived = track("/m/new.wav", { stage: "Ready" });
    const next = syncDecksWithLibrary(decks, [renamed, arrived]);
    expect(next.map((deck) => [deck.deckNumber, deck.title, deck.trackId])).toEqual([
      [1, "B Side", "/m/b.wav"],
      [2, "new", "/m/new.wav"],
    ]);
    // The dropped deck keeps its identity when it becomes a library deck.
    expect(next[1]!.id).toBe("channel-9-1");
    expect(next[1]!.artist).toBe("Electronic Artist");
  });

  it("picks crates by completed output", () => {
    const done = measured("/m/a.wav", { stage: "Completed" });
    const ready = measured("/m/b.wav");
    expect(crateTracks([done, ready], "all")).toHaveLength(2);
    expect(crateTracks([done, ready], "converted")).toEqual([done]);
    expect(crateTracks([done, ready], "planned")).toEqual([ready]);
  });
});

describe("adding and loading decks", () => {
  const tracks = Array.from({ length: 9 }, (_, index) => measured(`/m/t${index + 1}.wav`));

  it("adds a track, refuses a second copy and a ninth deck", () => {
    const first = addTrackDeck([], tracks[0]!, OPTIONS);
    expect(first.notice).toBe('Added "t1" to Channel 01');
    expect(first.decks).toHaveLength(1);
    expect(first.selectId).toBe("ch-deck-1-/m/t1.wav");

    const again = addTrackDeck(first.decks, tracks[0]!, OPTIONS);
    expect(again.notice).toBe('"t1" is already loaded on Deck 01.');
    expect(again.decks).toBe(first.decks);
    expect(again.selectId).toBe(first.selectId);

    const eight = decksOf(tracks.slice(0, 8));
    const ninth = addTrackDeck(eight, tracks[8]!, OPTIONS);
    expect(ninth.notice).toBe("Maximum 8 channels allowed in DJ Mixer.");
    expect(ninth.decks).toBe(eight);
  });

  it.each([
    {
      name: "one file appended",
      decks: 1,
      paths: ["/m/t5.wav"],
      target: { kind: "append" } as const,
      notice: 'Loaded "t5.wav" into Deck 02.',
      count: 2,
    },
    {
      name: "several files appended until 8 decks",
      decks: 6,
      paths: ["/x/one.wav", "/x/two.mp3", "/x/three.flac"],
      target: { kind: "append" } as const,
      notice: "Loaded 2 tracks onto mixer decks.",
      count: 8,
    },
    {
      name: "a file already on a deck is not loaded",
      decks: 3,
      paths: ["/M/T2.WAV"],
      target: { kind: "append" } as const,
      notice: '"T2.WAV" is already loaded on Deck 02.',
      count: 3,
    },
    {
      name: "a full mixer",
      decks: 8,
      paths: ["/x/one.wav"],
      target: { kind: "append" } as const,
      notice: "Maximum 8 channels allowed in DJ Mixer.",
      count: 8,
    },
    {
      name: "a drop on a deck replaces it with the first file",
      decks: 3,
      paths: ["/x/one.wav", "/x/two.wav"],
      target: { kind: "replace", deckId: "ch-deck-2-/m/t2.wav" } as const,
      notice: 'Loaded "one.wav" into Deck 02.',
      count: 3,
    },
    {
      name: "a deck cannot take a file another deck holds",
      decks: 3,
      paths: ["/m/t1.wav"],
      target: { kind: "replace", deckId: "ch-deck-2-/m/t2.wav" } as const,
      notice: '"t1.wav" is already loaded on Deck 01.',
      count: 3,
    },
  ])("$name", ({ decks: count0, paths, target, notice, count }) => {
    const decks = decksOf(tracks.slice(0, count0));
    let counter = 0;
    const result = loadFilesOntoDecks(decks, paths, target, tracks, { ...OPTIONS, newId: () => `channel-0-${++counter}` });
    expect(result.notice).toBe(notice);
    expect(result.decks).toHaveLength(count);
    expect(result.decks.map((deck) => deck.deckNumber)).toEqual(Array.from({ length: count }, (_, i) => i + 1));
  });

  it("keeps a replaced deck's channel settings and links library files", () => {
    const decks = decksOf(tracks.slice(0, 2));
    decks[1] = { ...decks[1]!, faderDb: -6, trimDb: 2, muted: true, isPlaying: true, currentTime: 40 };
    const result = loadFilesOntoDecks(decks, ["/m/t7.wav"], { kind: "replace", deckId: decks[1]!.id }, tracks, OPTIONS);
    const replaced = result.decks[1]!;
    expect(replaced).toMatchObject({ trackId: "/m/t7.wav", faderDb: -6, trimDb: 2, muted: true, isPlaying: false, currentTime: 0 });
    expect(result.selectId).toBe(replaced.id);
  });

  it("renumbers after a removal", () => {
    const decks = decksOf(tracks.slice(0, 3));
    const rest = removeDeck(decks, decks[0]!.id);
    expect(rest.map((deck) => [deck.deckNumber, deck.trackId])).toEqual([
      [1, "/m/t2.wav"],
      [2, "/m/t3.wav"],
    ]);
    expect(removeDeck(rest, "nope")).toBe(rest);
  });
});

describe("the session form of a deck", () => {
  it("drops meters and transport but keeps an unsupported or failed status", () => {
    const deck: MixerChannel = {
      ...deckForTrack(measured("/m/a.wav"), { ...OPTIONS, deckNumber: 1 }),
      isPlaying: true,
      lPeak: -3,
      rHold: -1,
      holdTimerL: 0.4,
      clipped: true,
      currentTime: 42,
      audioStatus: "blocked",
      audioError: "x",
    };
    const saved = sessionChannel(deck);
    expect(saved).toMatchObject({ isPlaying: false, lPeak: -60, rHold: -60, holdTimerL: 0, clipped: false, currentTime: 42, audioStatus: "ready" });
    expect(saved.audioError).toBeUndefined();
    expect(sessionChannel({ ...deck, audioStatus: "error", audioError: "bad" })).toMatchObject({ audioStatus: "error", audioError: "bad" });
  });
});

describe("tracks without measurements", () => {
  it("say so with a dash instead of invented levels", async () => {
    const { addTrackRowLine, loaderRowLine, proDeckLine } = await import("./texts");
    // A failed import: no analysis at all.
    const failed: LibraryTrack = track("/m/broken.wav", { stage: "Failed", error: "Media I/O error" });
    const facts = trackFacts(failed);
    expect(facts.measured).toBe(false);
    const measured = trackFacts(
      track("/m/ok.wav", { analysis: { ...ANALYSIS_STUB, representativeDjLufs: -9.04, truePeakDbtp: -1 } }),
    );
    expect(measured.measured).toBe(true);
    expect(loaderRowLine("wav", null, 128)).toBe("WAV • — LUFS • 128 BPM");
    expect(addTrackRowLine("A", "wav", null, null)).toBe("A • WAV • — LUFS • TP: — dBTP");
    expect(proDeckLine(128, "WAV • 44.1k", null, null)).toBe("128 BPM • WAV • 44.1k • — → — LUFS");
    expect(loaderRowLine("wav", -9.04, 128)).toBe("WAV • -9.0 LUFS • 128 BPM");
  });
});

const ANALYSIS_STUB: AnalysisResult = {
  schemaVersion: "1.0.0",
  algorithmId: "itu-r-bs1770-4-dj-v1",
  sourceFingerprint: "f",
  analyzedTimestampUtc: 0,
  integratedLufs: null,
  representativeDjLufs: null,
  shortTermMaxLufs: null,
  shortTermPercentileLufs: null,
  samplePeakDbfs: null,
  truePeakDbtp: null,
  isSilentOrInsufficient: false,
  warnings: [],
  analyzerVersion: "1.4.1",
};
