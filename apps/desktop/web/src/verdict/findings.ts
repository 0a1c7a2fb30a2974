// What the back end's warning lines mean to the user. A verification (and an
// analysis) carries codes such as "INTER_SAMPLE_PEAKS_DETECTED" and English
// notes side by side; each is looked up in one table that says whether it is
// a warning (something the user should look at) or a note (how the output was
// made, expected for its path) and gives the text to show. The table is
// findings.json, which lumetra-cli's audit report reads too: new back-end
// lines get a row there and nowhere else.

import table from "./findings.json";

export type FindingKind = "warning" | "note";

export interface Finding {
  kind: FindingKind;
  /** The line as the back end wrote it (exports keep it). */
  raw: string;
  /** The text shown on the page. */
  text: string;
  /** The loudness-deviation line: the verdict may turn it into a note when the plan explains it. */
  deviation?: boolean;
  /** Gain (dB) given up after writing to keep the output under the ceiling. */
  shortfallDb?: number;
  /** The check the line reports on ("decode", "length", "tags", "alignment"). */
  check?: FindingCheck;
  /** The verdict's one-line reason when this line explains its check. */
  reason?: string;
  /** A tag the output lost, changed or kept stale, counted in the reason "Tags differ". */
  tagItem?: { kind: string; name: string };
}

export type FindingCheck = "decode" | "length" | "tags" | "alignment";

interface FindingRule {
  pattern: RegExp;
  kind: FindingKind;
  /** The text shown, $1 standing for the pattern's first group; absent: the line itself. */
  text?: string;
  deviation?: boolean;
  shortfall?: boolean;
  check?: FindingCheck;
  reason?: string;
  tagItem?: string;
}

/** The table, shared with lumetra-cli's audit report. */
const FINDING_RULES: readonly FindingRule[] = table.rules.map((rule) => ({
  ...rule,
  kind: rule.kind as FindingKind,
  check: "check" in rule ? (rule.check as FindingCheck) : undefined,
  pattern: new RegExp(rule.pattern),
}));

const CODE = /^[A-Z][A-Z0-9_]+(?::.*)?$/;

/** An unknown code in words: "SOME_NEW_CODE:1.5dB" → "Some new code: 1.5dB". */
function codeWords(code: string): string {
  const colon = code.indexOf(":");
  const name = colon < 0 ? code : code.slice(0, colon);
  const words = name.toLowerCase().replace(/_/g, " ");
  const capitalised = words.charAt(0).toUpperCase() + words.slice(1);
  return colon < 0 ? capitalised : `${capitalised}: ${code.slice(colon + 1).trim()}`;
}

/** `template` with $1, $2… replaced by the match's groups (the verdict's error rules use it too). */
export function withGroups(template: string, match: RegExpMatchArray): string {
  return template.replace(/\$(\d)/g, (_all, n: string) => match[Number(n)] ?? "");
}

/** One back-end line as the page shows it; unknown lines are warnings, unknown codes in words. */
export function finding(raw: string): Finding {
  const line = raw.trim();
  for (const rule of FINDING_RULES) {
    const match = line.match(rule.pattern);
    if (match !== null) {
      const text = rule.text === undefined ? match[0] : withGroups(rule.text, match);
      const result: Finding = { kind: rule.kind, raw, text };
      if (rule.deviation === true) result.deviation = true;
      if (rule.shortfall === true && Number.isFinite(Number(match[1]))) result.shortfallDb = Math.abs(Number(match[1]));
      if (rule.check !== undefined) result.check = rule.check;
      if (rule.reason !== undefined) result.reason = withGroups(rule.reason, match);
      if (rule.tagItem !== undefined) result.tagItem = { kind: rule.tagItem, name: match[1] ?? "" };
      return result;
    }
  }
  return { kind: "warning", raw, text: CODE.test(line) ? codeWords(line) : line };
}

export function findings(lines: readonly string[] | undefined): Finding[] {
  return (lines ?? []).filter((line) => line.trim() !== "").map(finding);
}
