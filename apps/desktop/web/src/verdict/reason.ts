// The one-line reason of a verdict that is not plainly verified: which check,
// and by how much ("Missed its plan by 0.8 dB (DJ loudness -12.8, planned
// -12.0)", "Tags differ: 2 missing (TKEY, TBPM)"). The texts are the shared
// table's (dj-labels.json); lumetra-cli words its verdicts by the same rules
// (backend/src/verdict.cpp) and both pass the cases of verdict-cases.json.

import { ERROR_RULES, reasonText, tagItemsText } from "../audit/djLabels";
import type { CheckStatus, OutputVerification } from "../client/types";
import { type Finding, withGroups } from "./findings";

export type ReasonCheck =
  | "write"
  | "decode"
  | "length"
  | "ceiling"
  | "tags"
  | "alignment"
  | "plan"
  | "target"
  | "shortfall"
  | "warning"
  | "check";

export interface VerdictReason {
  /** The check the reason is about; a failed "plan" or "target" reads "Missed target". */
  check: ReasonCheck;
  text: string;
}

/** What the verdict found, as the reason needs it. */
export interface ReasonFacts {
  verification: OutputVerification;
  loudness: { outcome: "onTarget" | "shortfall" | "deviation"; tone: string; differenceDb: number };
  plannedShortfallDb: number;
  /** The target and ceiling the output was made for, when known. */
  targetLufs: number | undefined;
  ceilingDbtp: number | undefined;
  /** The verdict's warnings, and every line of the verification (warnings and notes). */
  warnings: readonly Finding[];
  lines: readonly Finding[];
}

type Tone = "warn" | "bad";

/** Shortfalls up to this are not shown (the table's chip rule). */
const SHORTFALL_SHOWN_DB = 0.05;

function finite(value: number | null | undefined): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

function toneOf(status: CheckStatus | string | undefined): Tone | null {
  return status === "Failed" ? "bad" : status === "PassedWithWarnings" ? "warn" : null;
}

/** "Over the ceiling by 0.33 dB (true peak -0.67, ceiling -1.0)", or without figures. */
function ceilingReason(peak: number | undefined, ceiling: number | undefined): VerdictReason {
  if (!finite(peak) || !finite(ceiling)) return { check: "ceiling", text: reasonText("ceilingUnmeasured") };
  const figures = { by: (peak - ceiling).toFixed(2), peak: peak.toFixed(2), ceiling: ceiling.toFixed(1) };
  return { check: "ceiling", text: reasonText("ceiling", figures) };
}

/** A check's reason from the lines that report on it; tags also by the items that differ. */
function lineReason(check: "decode" | "length" | "tags" | "alignment", lines: readonly Finding[]): VerdictReason {
  if (check === "tags") {
    const byKind = new Map<string, string[]>();
    for (const line of lines) {
      if (line.tagItem === undefined) continue;
      byKind.set(line.tagItem.kind, [...(byKind.get(line.tagItem.kind) ?? []), line.tagItem.name]);
    }
    if (byKind.size > 0) {
      const items = [...byKind].map(([kind, names]) => tagItemsText(kind, names)).join(", ");
      return { check, text: reasonText("tagItems", { items }) };
    }
  }
  const line = lines.find((candidate) => candidate.check === check);
  return { check, text: line?.reason ?? line?.text ?? reasonText(check) };
}

/** Off the plan (a planned shortfall) or off the target, with the figures. */
function loudnessReason(facts: ReasonFacts, tone: Tone): VerdictReason {
  const difference = facts.loudness.differenceDb;
  const measuredDj = facts.verification.outputRepresentativeDjLufs;
  const target = facts.targetLufs ?? (finite(measuredDj) ? measuredDj - difference : Number.NaN);
  const measured = finite(measuredDj) ? measuredDj : target + difference;
  const shortfall = facts.plannedShortfallDb > SHORTFALL_SHOWN_DB ? facts.plannedShortfallDb : 0;
  const check = shortfall > 0 ? "plan" : "target";
  const name = tone === "bad" ? check : check === "plan" ? "nearPlan" : "nearTarget";
  const figures = {
    by: Math.abs(difference + shortfall).toFixed(1),
    loudness: measured.toFixed(1),
    planned: (target - shortfall).toFixed(1),
    target: target.toFixed(1),
  };
  return { check, text: reasonText(name, figures) };
}

/**
 * The reason of an output's red (`tone` "bad") or amber verdict: the first check of that tone,
 * in the order decode, length, ceiling, tags, alignment, loudness; then, red, a failed status
 * without a failed check; amber, the first warning, and last the planned shortfall.
 */
export function outputReason(facts: ReasonFacts, tone: Tone): VerdictReason {
  const v = facts.verification;
  const checks = [
    ["decode", v.outputDecodable],
    ["length", v.frameCountMatch],
    ["ceiling", v.truePeakCompliant],
    ["tags", v.metadataPreservation],
    ["alignment", v.timingAlignment],
  ] as const;
  for (const [check, status] of checks) {
    if (toneOf(status) !== tone) continue;
    if (check !== "ceiling") return lineReason(check, facts.lines);
    // The larger of the 4x and the finer true peak: the one over the ceiling.
    const peaks = [v.outputTruePeakDbtp, v.outputFineTruePeakDbtp].filter(finite);
    return ceilingReason(peaks.length > 0 ? Math.max(...peaks) : undefined, facts.ceilingDbtp);
  }
  if (facts.loudness.outcome === "deviation" && facts.loudness.tone === tone) return loudnessReason(facts, tone);
  const warning = facts.warnings[0];
  if (tone === "bad") return { check: "check", text: warning?.reason ?? warning?.text ?? reasonText("check") };
  if (warning !== undefined) return { check: warning.check ?? "warning", text: warning.reason ?? warning.text };
  return { check: "shortfall", text: reasonText("shortfall", { by: facts.plannedShortfallDb.toFixed(1) }) };
}

/** Why a track was not written: a processing error that names a check, else the error itself. */
export function writeReason(error: string | undefined): VerdictReason {
  const text = error?.trim() ?? "";
  for (const rule of ERROR_RULES) {
    const match = text.match(rule.pattern);
    if (match === null) continue;
    if (rule.figures !== undefined) {
      const figure = (name: string) => Number(match[rule.figures!.indexOf(name) + 1]);
      return ceilingReason(figure("peak"), figure("ceiling"));
    }
    return { check: rule.check as ReasonCheck, text: withGroups(rule.reason ?? "$0", match) };
  }
  return { check: "write", text: text === "" ? reasonText("writeUnknown") : reasonText("write", { error: text }) };
}
