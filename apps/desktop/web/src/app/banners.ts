// The banners above the header: when each one shows and what it says.

import type { EncoderAvailability, LibraryTrack, ProcessingMode } from "../client/types";

/** Each banner has a bold lead and the rest of the sentence. */
export interface BannerText {
  lead: string;
  text: string;
}

export const SIMULATION_BANNER: BannerText = {
  lead: "DEMO / SIMULATION MODE:",
  text: " Running in web browser. DSP measurements and processing are simulated. Use installed desktop application for 64-bit ITU-R BS.1770-4 engine.",
};

export const FFMPEG_BANNER: BannerText = {
  lead: "FFmpeg not detected on PATH:",
  text: " WAV & lossless MP3 FrameGain run natively; install FFmpeg to encode FLAC, AIFF, M4A/AAC, or Match Target MP3 outputs.",
};

/** The closing-delayed banner for N workers still running ("worker" for exactly one). */
export function shutdownBannerText(workers: number): string {
  const plural = workers === 1 ? "" : "s";
  return `Closing delayed: safely waiting for ${workers} active audio processing worker${plural} to complete cleanup...`;
}

/** Containers that can only be written through FFmpeg whatever the settings. */
const FFMPEG_CONTAINERS = new Set(["flac", "aiff", "aif", "m4a", "aac"]);

export interface FfmpegBannerInput {
  encoderAvailability: EncoderAvailability | null;
  tracks: readonly LibraryTrack[];
  mode: ProcessingMode;
  allowFrameGain: boolean;
}

/**
 * True when the encoder check reported FFmpeg missing and the library holds a
 * track that would need it: a FLAC/AIFF/M4A/AAC source, or an MP3 source that
 * cannot take the lossless frame-gain path (Match Target, or frame gain off).
 * Before the encoder check answers nothing is known, so nothing is shown.
 */
export function needsFfmpegBanner(input: FfmpegBannerInput): boolean {
  const availability = input.encoderAvailability;
  if (availability === null || availability.ffmpegAvailable) return false;
  const mp3NeedsEncoder = input.mode === "MatchTarget" || !input.allowFrameGain;
  return input.tracks.some((track) => {
    const container = track.source.container.toLowerCase();
    return FFMPEG_CONTAINERS.has(container) || (container === "mp3" && mp3NeedsEncoder);
  });
}
