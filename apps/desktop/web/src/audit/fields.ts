// The values of one track that the audit shows and exports, with their
// fallbacks in one place so that the table, the JSON and the CSV agree.

import type { LibraryTrack } from "../client/types";

/** Shown (and exported) where a track has no method, no output or no destination yet. */
export const NO_VALUE = "—";

/** A text that carries something; the page uses "" for "not known" in placeholders. */
function nonEmpty(text: string | null | undefined): string | null {
  return typeof text === "string" && text !== "" ? text : null;
}

/**
 * The fingerprint of the source: the one the verification recorded, else the
 * one of the import, else null (a failed import has an empty fingerprint).
 */
export function sourceFingerprintOf(track: LibraryTrack): string | null {
  return nonEmpty(track.verification?.sourceFingerprint) ?? nonEmpty(track.source.fingerprint);
}

/** How the gain was (or will be) applied: the verification's method, else the plan's path. */
export function methodOf(track: LibraryTrack): string | null {
  return nonEmpty(track.verification?.actualProcessingMethod) ?? nonEmpty(track.plan?.selectedPath);
}

/** Methods the page names in words; the others stand as the back end names them. */
const METHOD_LABELS: Record<string, string> = {
  LosslessAacFrameGain: "AAC gain (lossless)",
};

/** A method (or path) as the page shows it; exports keep the back end's name. */
export function methodLabel(method: string): string {
  return METHOD_LABELS[method] ?? method;
}

/** The track's error text, or null when it has none (an empty text counts as none). */
export function errorOf(track: LibraryTrack): string | null {
  return nonEmpty(track.error);
}
