// Texts of the mixer: notices, labels and the number formats of its readouts.
// Deck numbers are shown with a leading zero ("Deck 03", "CH 03").

import { formatSigned } from "../format/display";

export const MAX_DECKS_NOTICE = "Maximum 8 channels allowed in DJ Mixer.";
export const CHANNEL_REMOVED_NOTICE = "Channel removed from mixer.";
export const CLIPS_CLEARED_NOTICE = "All Peak-Hold markers and OVER indicators cleared.";
export const FADERS_RESET_NOTICE = "All channel faders and trims reset to 0.0 dB Unity.";
export const AUDITION_NORM_NOTICE = "After (Normalized): All channels aligned to Target Loudness";
export const AUDITION_RAW_NOTICE = "Before (Raw): Unnormalized club mixer levels";

export const PROCESS_BATCH_LABEL = "⚡ Process Batch";
export const PROCESS_BATCH_TITLE = "Execute batch audio processing on all library tracks";
export const AUDIO_BADGE_TOOLTIP = "Local file playback via Web Audio analyser";
export const INSPECTOR_EMPTY = "Select a channel strip to inspect calibration parameters.";
// Only formats the webview's media player takes (AIFF decks are refused).
export const DROP_FORMATS_HINT = "WAV • FLAC • MP3 • M4A";

/** How long a mixer notice stays, ms. */
export const MIXER_NOTICE_MS = 2800;

/** "0" + deck number, as every deck label shows it. */
export function deckLabelNumber(deckNumber: number): string {
  return `0${deckNumber}`;
}

export function alreadyLoadedNotice(name: string, deckNumber: number): string {
  return `"${name}" is already loaded on Deck ${deckLabelNumber(deckNumber)}.`;
}

export function addedTrackNotice(title: string, deckNumber: number): string {
  return `Added "${title}" to Channel ${deckLabelNumber(deckNumber)}`;
}

export function loadedFileNotice(fileName: string, deckNumber: number): string {
  return `Loaded "${fileName}" into Deck ${deckLabelNumber(deckNumber)}.`;
}

export function loadedManyNotice(count: number): string {
  return `Loaded ${count} tracks onto mixer decks.`;
}

export function dropOnDeckLabel(deckNumber: number): string {
  return `Drop Audio to Load Deck ${deckLabelNumber(deckNumber)}`;
}

/** The deck's PEAK readout: "-∞ dB" at or below -58 dB. */
export function peakReadout(db: number): string {
  return db <= -58 ? "-∞ dB" : `${formatSigned(db, 1, true)} dB`;
}

/** The deck's FADER readout: "-∞ dB" at or below -59 dB, else e.g. "-6.0dB". */
export function faderReadout(db: number): string {
  return db <= -59 ? "-∞ dB" : `${formatSigned(db, 1, true)}dB`;
}

/** "Master RMS:" value, the mean of the channels' RMS levels: "-∞ dBFS" at or below -55. It is no loudness measurement (no K-weighting, no gating), so it is not called LUFS. */
export function masterRmsReadout(db: number): string {
  return db <= -55 ? "-∞ dBFS" : `${db.toFixed(1)} dBFS`;
}

/** "True Peak:" of the master: "-∞ dBTP" at or below -55. */
export function masterTruePeakReadout(db: number): string {
  return db <= -55 ? "-∞ dBTP" : `${formatSigned(db, 2, true)} dBTP`;
}

/** The collapsed master's hold readout: "-∞" at or below -55. */
export function compactHoldReadout(db: number): string {
  return db <= -55 ? "-∞" : formatSigned(db, 1, true);
}

/** A bpm as the decks show it: whole numbers as they are, others with one decimal. */
export function bpmText(bpm: number): string {
  return Number.isInteger(bpm) ? String(bpm) : bpm.toFixed(1);
}

/** One decimal, or "—" for a track without a measurement (null). */
function level1(value: number | null): string {
  return value === null ? "—" : value.toFixed(1);
}

/** A Deck Loader row's second line: "WAV • -9.0 LUFS • 124 BPM"; "— LUFS" when not measured. */
export function loaderRowLine(container: string, loudnessLufs: number | null, bpm: number): string {
  return `${(container || "unknown").toUpperCase()} • ${level1(loudnessLufs)} LUFS • ${bpmText(bpm)} BPM`;
}

/** An Add Track row's second line: "Kora • WAV • -9.0 LUFS • TP: -1.00 dBTP". */
export function addTrackRowLine(
  artist: string,
  container: string,
  loudnessLufs: number | null,
  truePeakDbtp: number | null,
): string {
  const format = (container || "unknown").toUpperCase();
  const peak = truePeakDbtp === null ? "—" : formatSigned(truePeakDbtp, 2, true);
  return `${artist} • ${format} • ${level1(loudnessLufs)} LUFS • TP: ${peak} dBTP`;
}

/** The Pro DJ line of a deck: bpm, format, source → shown loudness. */
export function proDeckLine(bpm: number, format: string, sourceLufs: number | null, shownLufs: number | null): string {
  return `${bpmText(bpm)} BPM • ${format} • ${level1(sourceLufs)} → ${level1(shownLufs)} LUFS`;
}

/** The Simple line of a deck: bpm and the plan's gain. */
export function simpleDeckLine(bpm: number, appliedGainDb: number): string {
  return `${bpmText(bpm)} BPM • Gain: ${formatSigned(appliedGainDb, 1, true)} dB`;
}

/**
 * The tooltip of the master's "OVER 0dB" / "0dB GUARD": the master is the sum of the decks
 * heard, so decks that each stay under the ceiling can still take it over 0 dB together.
 */
export function masterGuardTitle(clipped: boolean, decksHeard: number): string {
  const heard = decksHeard === 0 ? "none now" : decksHeard === 1 ? "1 now" : `${decksHeard} now`;
  return clipped
    ? `OVER: the master bus went above 0 dB. It is the sum of the decks heard (${heard}), each at its gain, trim and fader: decks that each stay under the ceiling can add up to more than 0 dB together. Lower a fader or a trim; click to clear.`
    : `0dB GUARD: lights OVER when the master bus, the sum of the decks heard (${heard}), goes above 0 dB. Click to clear.`;
}
