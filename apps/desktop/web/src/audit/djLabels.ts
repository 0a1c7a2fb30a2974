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

const STATUSES: Record<string, string | undefined> = table.statuses;
const FAILED_CHECK_STATUSES: Record<string, string | undefined> = table.failedCheckStatuses;
const REASONS: Record<string, string | undefined> = table.reasons;
const TAG_ITEMS: Record<string, string | undefined> = table.tagItems;

/**
 * A verdict's status word ("Verified", "Verified, with notes", "Missed target", "Failed"): by
 * its kind, a failed check by the check its reason names; a kind without a word as it stands.
 */
export function statusLabel(kind: string, reasonCheck: string | undefined): string {
  const byCheck = kind === "CheckFailed" && reasonCheck !== undefined ? FAILED_CHECK_STATUSES[reasonCheck] : undefined;
  return byCheck ?? STATUSES[kind] ?? kind;
}

/** The reason `name` of the table with its {figures} filled in. */
export function reasonText(name: string, figures: Record<string, string> = {}): string {
  return (REASONS[name] ?? name).replace(/\{(\w+)\}/g, (all, key: string) => figures[key] ?? all);
}

/** "2 missing (TKEY, TBPM)": one kind of tag item of the reason "Tags differ". */
export function tagItemsText(kind: string, names: readonly string[]): string {
  const template = TAG_ITEMS[kind] ?? `{count} ${kind} ({names})`;
  return template.replace("{count}", String(names.length)).replace("{names}", names.join(", "));
}

/** The processing errors that name a check (the table's "errors"). */
export const ERROR_RULES: readonly { pattern: RegExp; check: string; figures?: string[]; reason?: string }[] =
  table.errors.map((rule) => ({ ...rule, pattern: new RegExp(rule.pattern) }));
