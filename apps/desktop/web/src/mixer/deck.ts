// The mixer's decks (channels): what a deck shows of its track, how decks
// follow the library, and the rules for adding, loading, replacing and
// removing them. Pure functions over immutable deck lists; the mixer's runtime
// applies their results and owns the audio objects.

import type { LibraryTrack, ProcessingMode, SourceFile } from "../client/types";
import { isCompletedStage } from "../drivers/tracks";
import { plannedOutputGainDb } from "../verdict/verdict";
import { FLOOR_DB, round2 } from "./levels";
import type { PhraseMode } from "./phrase";
import { estimatePlan, type PlanEstimate, type PlanSettings } from "./planEstimate";
import {
  chooseDeckFile,
  comparablePath,
  fileNameOf,
  extensionOf,
  isPlayablePath,
  stemOf,
  UNSUPPORTED_FORMAT_MESSAGE,
} from "./playback";
import {
  addedTrackNotice,
  alreadyLoadedNotice,
  loadedFileNotice,
  loadedManyNotice,
  MAX_DECKS_NOTICE,
} from "./texts";

export const MAX_DECKS = 8;

export type ConversionStatus = "completed" | "processing" | "unprocessed";
export type AudioStatus = "ready" | "playing" | "blocked" | "unsupported" | "error";
export type AuditionMode = "norm" | "raw";
export type CrateKey = "all" | "converted" | "planned";

/** Meter levels in dB (floor -60), hold timers in seconds. */
export interface MeterLevels {
  lPeak: number;
  rPeak: number;
  lRms: number;
  rRms: number;
  lHold: number;
  rHold: number;
  /** Seconds left before the hold marker starts to fall. */
  holdTimerL: number;
  holdTimerR: number;
  /** Latched when a displayed peak went above 0 dB. */
  clipped: boolean;
}

/** The settings and gain a track's written output was made with. */
export interface OutputPlan {
  /** dB. */
  appliedGainDb: number;
  targetLufs: number;
  ceilingDbtp: number;
  mode: ProcessingMode;
}

/** What a deck knows of the file it plays; refreshed from the library. */
export interface DeckFacts {
  trackId?: string;
  sourceFile?: SourceFile;
  filePath: string;
  outputPath?: string;
  /** With an output: the plan it was made with (not the mixer's estimate for today's settings). */
  outputPlan?: OutputPlan;
  conversionStatus: ConversionStatus;
  title: string;
  artist: string;
  format: string;
  bpm: number;
  /** LUFS. */
  sourceLufs: number;
  /** dBTP. */
  sourceTruePeak: number;
  /** dB, at least 2. */
  crestFactor: number;
  /** The source has a loudness measurement; without one the texts show "—" for loudness and peak. */
  measured?: boolean;
}

export interface MixerChannel extends DeckFacts, MeterLevels {
  id: string;
  /** 1 to 8, contiguous in deck order. */
  deckNumber: number;
  isPlaying: boolean;
  muted: boolean;
  /** Labelled CUE. */
  solo: boolean;
  /** Normalized audition of this deck. */
  normalized: boolean;
  phraseMode: PhraseMode;
  /** -60 to +6 dB. */
  faderDb: number;
  /** -6 to +6 dB in 0.5 dB steps. */
  trimDb: number;
  /** Seconds; 0 while unknown. */
  durationSeconds: number;
  currentTime: number;
  audioStatus: AudioStatus;
  audioError?: string;
}

export const FLOOR_METER: Readonly<MeterLevels> = {
  lPeak: FLOOR_DB,
  rPeak: FLOOR_DB,
  lRms: FLOOR_DB,
  rRms: FLOOR_DB,
  lHold: FLOOR_DB,
  rHold: FLOOR_DB,
  holdTimerL: 0,
  holdTimerR: 0,
  clipped: false,
};

const DEFAULT_LOUDNESS_LUFS = -14;
const DEFAULT_BPM = 128;
const DEFAULT_ARTIST = "Electronic Artist";
const DROPPED_ARTIST = "Dropped Audio";
const DROPPED_BPM = 126;
const DROPPED_CREST_DB = 11;

function finite(value: number | null | undefined): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

function nonBlank(text: string | null | undefined): string | null {
  return typeof text === "string" && text.trim() !== "" ? text.trim() : null;
}

/** Crest factor ("DR"): true peak minus loudness, at least 2 dB, two decimals. */
export function crestFactorDb(loudnessLufs: number, truePeakDbtp: number): number {
  return round2(Math.max(2, truePeakDbtp - loudnessLufs));
}

/** Container in upper case, " • ", the rate in kHz with one decimal and "k" ("FLAC • 44.1k"). */
export function deckFormat(source: Pick<SourceFile, "container" | "sampleRate">): string {
  const container = (nonBlank(source.container) ?? "unknown").toUpperCase();
  return `${container} • ${((finite(source.sampleRate) ? source.sampleRate : 0) / 1000).toFixed(1)}k`;
}

/** The output a track has written, if any. */
function outputPathOf(track: LibraryTrack): string | undefined {
  const written = nonBlank(track.completedOutput?.path);
  if (written !== null) return written;
  const completed = isCompletedStage(track.stage);
  return completed && track.verification !== undefined ? nonBlank(track.plan?.destinationPath) ?? undefined : undefined;
}

/** The plan the track's output was made with: the output's own settings and its plan's gain. */
function outputPlanOf(track: LibraryTrack): OutputPlan | undefined {
  const gain = plannedOutputGainDb(track);
  const settings = track.completedOutput ?? {
    targetLufs: track.plan?.targetLufs,
    ceilingDbtp: track.plan?.truePeakCeilingDbtp,
    mode: track.plan?.mode,
  };
  if (!finite(gain) || !finite(settings.targetLufs) || !finite(settings.ceilingDbtp) || settings.mode === undefined) {
    return undefined;
  }
  return {
    appliedGainDb: round2(gain),
    targetLufs: settings.targetLufs,
    ceilingDbtp: settings.ceilingDbtp,
    mode: settings.mode,
  };
}

/** The track has a completed output (or its last processing completed). */
export function isConverted(track: LibraryTrack): boolean {
  return outputPathOf(track) !== undefined || isCompletedStage(track.stage);
}

/** Everything a deck shows of a library track. */
export function trackFacts(track: LibraryTrack): DeckFacts {
  const source = track.source;
  const meta = source.metadataSummary;
  const analysis = track.analysis ?? source.cachedAnalysis ?? undefined;
  const loudness = finite(analysis?.representativeDjLufs)
    ? analysis.representativeDjLufs
    : finite(analysis?.integratedLufs)
      ? analysis.integratedLufs
      : DEFAULT_LOUDNESS_LUFS;
  const truePeak = finite(analysis?.truePeakDbtp) ? analysis.truePeakDbtp : 0;
  const outputPath = outputPathOf(track);
  const completed = isConverted(track);
  const facts: DeckFacts = {
    trackId: track.id,
    sourceFile: source,
    filePath: source.path,
    conversionStatus: completed ? "completed" : track.stage === "Processing" ? "processing" : "unprocessed",
    title: nonBlank(meta?.title) ?? stemOf(source.fileName || source.path),
    artist: nonBlank(meta?.artist) ?? DEFAULT_ARTIST,
    format: deckFormat(source),
    bpm: finite(meta?.bpm) && meta.bpm > 0 ? meta.bpm : DEFAULT_BPM,
    sourceLufs: loudness,
    sourceTruePeak: truePeak,
    crestFactor: crestFactorDb(loudness, truePeak),
    measured: finite(analysis?.representativeDjLufs) || finite(analysis?.integratedLufs),
  };
  if (outputPath !== undefined) {
    facts.outputPath = outputPath;
    const made = outputPlanOf(track);
    if (made !== undefined) facts.outputPlan = made;
  }
  return facts;
}

/** What a deck shows of a file that is not in the library (yet). */
export function droppedFileFacts(path: string): DeckFacts {
  return {
    filePath: path,
    conversionStatus: "unprocessed",
    title: stemOf(path),
    artist: DROPPED_ARTIST,
    format: (extensionOf(path) || "unknown").toUpperCase(),
    bpm: DROPPED_BPM,
    sourceLufs: DEFAULT_LOUDNESS_LUFS,
    sourceTruePeak: 0,
    crestFactor: DROPPED_CREST_DB,
  };
}

export interface NewDeckOptions {
  deckNumber: number;
  normalized: boolean;
  phraseMode: PhraseMode;
}

function newDeck(id: string, facts: DeckFacts, options: NewDeckOptions): MixerChannel {
  const deck: MixerChannel = {
    id,
    deckNumber: options.deckNumber,
    ...facts,
    isPlaying: false,
    muted: false,
    solo: false,
    normalized: options.normalized,
    phraseMode: options.phraseMode,
    faderDb: 0,
    trimDb: 0,
    durationSeconds: facts.sourceFile !== undefined && finite(facts.sourceFile.durationSeconds)
      ? Math.max(0, facts.sourceFile.durationSeconds)
      : 0,
    currentTime: 0,
    ...FLOOR_METER,
    audioStatus: "ready",
  };
  return withFileStatus(deck);
}

export function deckForTrack(track: LibraryTrack, options: NewDeckOptions): MixerChannel {
  return newDeck(`ch-deck-${options.deckNumber}-${track.id}`, trackFacts(track), options);
}

let droppedCounter = 0;

/** Id of a deck made from a dropped file: "channel-" + time + "-" + counter. */
export function droppedDeckId(now: number = Date.now()): string {
  droppedCounter += 1;
  return `channel-${now}-${droppedCounter}`;
}

export function deckForDroppedFile(path: string, options: NewDeckOptions, id: string = droppedDeckId()): MixerChannel {
  return newDeck(id, droppedFileFacts(path), options);
}

/**
 * The deck's status for the file it would play now: "unsupported" (with the
 * message) when the webview cannot play that file; a deck that was
 * unsupported and now has a playable file is "ready" again. Other statuses are
 * the runtime's and are kept.
 */
export function withFileStatus(deck: MixerChannel): MixerChannel {
  const playable = isPlayablePath(chooseDeckFile(deck).path);
  if (!playable) {
    if (deck.audioStatus === "unsupported" && deck.audioError === UNSUPPORTED_FORMAT_MESSAGE && !deck.isPlaying) {
      return deck;
    }
    return { ...deck, isPlaying: false, audioStatus: "unsupported", audioError: UNSUPPORTED_FORMAT_MESSAGE };
  }
  if (deck.audioStatus !== "unsupported") return deck;
  const ready: MixerChannel = { ...deck, audioStatus: "ready" };
  delete ready.audioError;
  return ready;
}

/** Decks numbered 1, 2, 3 … in their order (unchanged decks keep their objects). */
export function renumber(decks: readonly MixerChannel[]): MixerChannel[] {
  return decks.map((deck, index) => (deck.deckNumber === index + 1 ? deck : { ...deck, deckNumber: index + 1 }));
}

function sameOutputPlan(a: OutputPlan | undefined, b: OutputPlan | undefined): boolean {
  if (a === undefined || b === undefined) return a === b;
  return (
    a.appliedGainDb === b.appliedGainDb &&
    a.targetLufs === b.targetLufs &&
    a.ceilingDbtp === b.ceilingDbtp &&
    a.mode === b.mode
  );
}

function sameFacts(deck: MixerChannel, facts: DeckFacts): boolean {
  return (
    deck.trackId === facts.trackId &&
    deck.sourceFile === facts.sourceFile &&
    deck.filePath === facts.filePath &&
    deck.outputPath === facts.outputPath &&
    sameOutputPlan(deck.outputPlan, facts.outputPlan) &&
    deck.conversionStatus === facts.conversionStatus &&
    deck.title === facts.title &&
    deck.artist === facts.artist &&
    deck.format === facts.format &&
    deck.bpm === facts.bpm &&
    deck.sourceLufs === facts.sourceLufs &&
    deck.sourceTruePeak === facts.sourceTruePeak &&
    deck.crestFactor === facts.crestFactor
  );
}

/** The library track a deck's file is, by track id or by path (slashes, lower case). */
export function findTrackForDeck(
  deck: Pick<MixerChannel, "trackId" | "filePath">,
  tracks: readonly LibraryTrack[],
): LibraryTrack | undefined {
  if (deck.trackId !== undefined) {
    const byId = tracks.find((track) => track.id === deck.trackId);
    if (byId !== undefined) return byId;
  }
  return findTrackByPath(deck.filePath, tracks);
}

export function findTrackByPath(path: string, tracks: readonly LibraryTrack[]): LibraryTrack | undefined {
  const wanted = comparablePath(path);
  return tracks.find((track) => comparablePath(track.source.path) === wanted || comparablePath(track.id) === wanted);
}

/**
 * Decks after a change of the library: linked decks take the track's current
 * facts, decks whose track left the library go, dropped-file decks whose path
 * the library now holds become library decks; then the decks are renumbered.
 * Returns the same list when nothing changed.
 */
export function syncDecksWithLibrary(
  decks: readonly MixerChannel[],
  tracks: readonly LibraryTrack[],
): readonly MixerChannel[] {
  let changed = false;
  const next: MixerChannel[] = [];
  for (const deck of decks) {
    const track = findTrackForDeck(deck, tracks);
    if (track === undefined) {
      if (deck.trackId !== undefined) {
        changed = true; // its track left the library
        continue;
      }
      next.push(deck);
      continue;
    }
    const facts = trackFacts(track);
    if (sameFacts(deck, facts)) {
      next.push(deck);
      continue;
    }
    changed = true;
    const updated: MixerChannel = { ...deck, ...facts };
    if (facts.outputPath === undefined) delete updated.outputPath;
    if (facts.outputPlan === undefined) delete updated.outputPlan;
    if (updated.durationSeconds <= 0 && finite(track.source.durationSeconds)) {
      updated.durationSeconds = Math.max(0, track.source.durationSeconds);
    }
    next.push(withFileStatus(updated));
  }
  if (!changed) return decks;
  return renumber(next);
}

/** The deck that holds a track (by id or path), if any. */
export function deckHoldingTrack(decks: readonly MixerChannel[], track: LibraryTrack): MixerChannel | undefined {
  const trackPath = comparablePath(track.source.path);
  return decks.find((deck) => deck.trackId === track.id || comparablePath(deck.filePath) === trackPath);
}

export function deckHoldingPath(decks: readonly MixerChannel[], path: string): MixerChannel | undefined {
  const wanted = comparablePath(path);
  return decks.find((deck) => comparablePath(deck.filePath) === wanted);
}

export interface DeckChange {
  decks: readonly MixerChannel[];
  /** The deck to select afterwards, if the selection changes. */
  selectId?: string;
  notice: string;
}

/** Adding a library track from the Deck Loader or the Add Track dialog. */
export function addTrackDeck(
  decks: readonly MixerChannel[],
  track: LibraryTrack,
  options: Omit<NewDeckOptions, "deckNumber">,
): DeckChange {
  const holder = deckHoldingTrack(decks, track);
  if (holder !== undefined) {
    return { decks, selectId: holder.id, notice: alreadyLoadedNotice(holder.title, holder.deckNumber) };
  }
  if (decks.length >= MAX_DECKS) return { decks, notice: MAX_DECKS_NOTICE };
  const deck = deckForTrack(track, { ...options, deckNumber: decks.length + 1 });
  return { decks: [...decks, deck], selectId: deck.id, notice: addedTrackNotice(deck.title, deck.deckNumber) };
}

export type LoadTarget = { kind: "append" } | { kind: "replace"; deckId: string };

export interface LoadFilesOptions extends Omit<NewDeckOptions, "deckNumber"> {
  /** Makes ids for decks of files the library does not hold yet. */
  newId?: () => string;
}

/** The mixer settings a replaced deck keeps for its new track. */
function keepChannelSettings(from: MixerChannel, into: MixerChannel): MixerChannel {
  return withFileStatus({
    ...into,
    muted: from.muted,
    solo: from.solo,
    normalized: from.normalized,
    phraseMode: from.phraseMode,
    faderDb: from.faderDb,
    trimDb: from.trimDb,
  });
}

/**
 * Loading dropped or picked files. Onto a deck (its "Replace Track", or a drop
 * on it) the first file replaces that deck; otherwise each file is appended
 * until 8 decks exist. A file already on another deck is not loaded. Files the
 * library holds become library decks; others wait as dropped-file decks. The
 * notice is null when no file was given.
 */
export function loadFilesOntoDecks(
  decks: readonly MixerChannel[],
  paths: readonly string[],
  target: LoadTarget,
  tracks: readonly LibraryTrack[],
  options: LoadFilesOptions,
): { decks: readonly MixerChannel[]; selectId?: string; notice: string | null } {
  const wanted = paths.filter((path) => path.trim() !== "");
  if (wanted.length === 0) return { decks, notice: null };
  const newId = options.newId ?? (() => droppedDeckId());
  const make = (path: string, deckNumber: number): MixerChannel => {
    const track = findTrackByPath(path, tracks);
    const deckOptions = { normalized: options.normalized, phraseMode: options.phraseMode, deckNumber };
    return track !== undefined ? deckForTrack(track, deckOptions) : deckForDroppedFile(path, deckOptions, newId());
  };

  const next = decks.slice();
  const loaded: MixerChannel[] = [];
  let duplicate: { name: string; deckNumber: number } | null = null;
  let full = false;

  const candidates = target.kind === "replace" ? wanted.slice(0, 1) : wanted;
  for (const path of candidates) {
    const holder = deckHoldingPath(next, path);
    if (target.kind === "replace") {
      const index = next.findIndex((deck) => deck.id === target.deckId);
      if (index < 0) break;
      if (holder !== undefined && holder.id !== target.deckId) {
        duplicate ??= { name: fileNameOf(path), deckNumber: holder.deckNumber };
        continue;
      }
      const replacement = keepChannelSettings(next[index]!, make(path, index + 1));
      next[index] = replacement;
      loaded.push(replacement);
      continue;
    }
    if (holder !== undefined) {
      duplicate ??= { name: fileNameOf(path), deckNumber: holder.deckNumber };
      continue;
    }
    if (next.length >= MAX_DECKS) {
      full = true;
      continue;
    }
    const deck = make(path, next.length + 1);
    next.push(deck);
    loaded.push(deck);
  }

  if (loaded.length === 0) {
    if (duplicate !== null) return { decks, notice: alreadyLoadedNotice(duplicate.name, duplicate.deckNumber) };
    // Otherwise every deck was taken, or the deck to replace is gone.
    return { decks, notice: full ? MAX_DECKS_NOTICE : null };
  }
  const last = loaded[loaded.length - 1]!;
  const notice =
    loaded.length === 1 ? loadedFileNotice(fileNameOf(last.filePath), last.deckNumber) : loadedManyNotice(loaded.length);
  return { decks: next, selectId: last.id, notice };
}

/** The decks without one, renumbered. */
export function removeDeck(decks: readonly MixerChannel[], id: string): readonly MixerChannel[] {
  const rest = decks.filter((deck) => deck.id !== id);
  return rest.length === decks.length ? decks : renumber(rest);
}

/**
 * The form kept in the session state while the mixer is not shown: meters at
 * the floor, not playing, status "ready" unless the file is unsupported or
 * failed to load.
 */
export function sessionChannel(deck: MixerChannel): MixerChannel {
  const keepStatus = deck.audioStatus === "unsupported" || deck.audioStatus === "error";
  const saved: MixerChannel = {
    ...deck,
    ...FLOOR_METER,
    isPlaying: false,
    audioStatus: keepStatus ? deck.audioStatus : "ready",
  };
  if (!keepStatus) delete saved.audioError;
  return saved;
}

/** A deck is heard when it plays, is not muted, and no deck is cued or this one is. */
export function isAudible(deck: MixerChannel, anyCue: boolean): boolean {
  return deck.isPlaying && !deck.muted && (!anyCue || deck.solo);
}

export function anyCue(decks: readonly MixerChannel[]): boolean {
  return decks.some((deck) => deck.solo);
}

/**
 * The deck's plan: with an output, the one that output was made with (its gain is in the file
 * the deck plays normalized); without, the mixer's estimate for the current settings.
 */
export function deckEstimate(
  deck: Pick<MixerChannel, "sourceLufs" | "sourceTruePeak" | "outputPlan">,
  settings: PlanSettings,
): PlanEstimate {
  const made = deck.outputPlan;
  if (made === undefined) return estimatePlan(deck.sourceLufs, deck.sourceTruePeak, settings);
  const desiredGainDb = round2(made.targetLufs - deck.sourceLufs);
  const peak = round2(deck.sourceTruePeak + made.appliedGainDb);
  return {
    desiredGainDb,
    headroomDb: round2(made.ceilingDbtp - deck.sourceTruePeak),
    appliedGainDb: made.appliedGainDb,
    limited: made.mode === "PreserveDynamics" && made.appliedGainDb < desiredGainDb - 0.005,
    resultingLufs: round2(deck.sourceLufs + made.appliedGainDb),
    resultingTruePeakDbtp: made.mode === "MatchTarget" ? Math.min(peak, made.ceilingDbtp) : peak,
  };
}

/**
 * The deck's gain in dB: plan gain (normalized audition of the source only;
 * an output already carries its gain) + trim + fader.
 */
export function deckGainDb(deck: MixerChannel, estimate: PlanEstimate): number {
  const planGain = deck.normalized && !chooseDeckFile(deck).isOutput ? estimate.appliedGainDb : 0;
  return planGain + deck.trimDb + deck.faderDb;
}

/** The loudness a deck is heard at: the plan's result in normalized audition, else the source's. */
export function shownLoudness(deck: Pick<MixerChannel, "normalized" | "sourceLufs">, estimate: PlanEstimate): number {
  return deck.normalized ? estimate.resultingLufs : deck.sourceLufs;
}

/** Tracks of a crate: every track, those with a completed output, or the rest. */
export function crateTracks(tracks: readonly LibraryTrack[], crate: CrateKey): readonly LibraryTrack[] {
  if (crate === "all") return tracks;
  return tracks.filter((track) => isConverted(track) === (crate === "converted"));
}
