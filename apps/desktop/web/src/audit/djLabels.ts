// The engine's method and check names as a DJ reads them (dj-labels.json, shared with
// lumetra-cli): "PCM gain", "FLAC re-encode", "MP3 frame gain (lossless)"; "—" for a check
// that was not run. Exports keep the engine's names.

import type { CheckStatus, SourceFile } from "../client/types";
import table from "./dj-labels.json";

const METHODS: Record<string, string | undefined> = table.methods;
const FORMATS: Record<string, string | undefined> = table.formats;
const UNKNOWN_FORMAT: Record<string, string | undefined> = table.unknownFormat;
const CHECKS: Record<string, string | undefined> = table.checks;
const FRAME_GAIN: Record<string, string | undefined> = table.frameGain;
const LIMITED = table.limited;

/** The source's format by its codec ("flac", "alac", "mp3", "aac"), else by its container. */
function formatOf(method: string, source: Pick<SourceFile, "codec" | "container">): string {
  const codec = source.codec.trim().toLowerCase();
  const container = source.container.trim().toLowerCase();
  return FORMATS[codec] ?? FORMATS[container] ?? UNKNOWN_FORMAT[method] ?? container.toUpperCase();
}

/** A method (or a plan's path) in words; an unknown name as it stands. */
export function methodLabel(method: string, source: Pick<SourceFile, "codec" | "container">): string {
  const label = METHODS[method];
  if (label === undefined) return method;
  const codec = source.codec.trim().toLowerCase();
  if (label === "{frameGain}") return FRAME_GAIN[codec] ?? FRAME_GAIN.mp3 ?? method;
  // The limiter's output is PCM only for a PCM source; any other is re-encoded in its format.
  const shown = label === "{limited}" ? (codec.startsWith("pcm_") ? LIMITED.pcm : LIMITED.encoded) : label;
  return shown.replace("{format}", formatOf(method, source));
}

/** A check's status in words; "—" when it was not checked. */
export function checkLabel(status: CheckStatus): string {
  return CHECKS[status] ?? status;
}
