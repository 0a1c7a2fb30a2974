// What the back end's warning lines mean to the user. A verification (and an
// analysis) carries codes such as "INTER_SAMPLE_PEAKS_DETECTED" and English
// notes side by side; each is looked up in one table that says whether it is
// a warning (something the user should look at) or a note (how the output was
// made, expected for its path) and gives the text to show. New back-end lines
// get a row here and nowhere else.

export type FindingKind = "warning" | "note";

export interface Finding {
  kind: FindingKind;
  /** The line as the back end wrote it (exports keep it). */
  raw: string;
  /** The text shown on the page. */
  text: string;
  /** The loudness-deviation line: the verdict may turn it into a note when the plan explains it. */
  deviation?: boolean;
}

interface FindingRule {
  pattern: RegExp;
  kind: FindingKind;
  text: (match: RegExpMatchArray) => string;
  deviation?: boolean;
}

const same = (match: RegExpMatchArray) => match[0];

const FINDING_RULES: readonly FindingRule[] = [
  {
    pattern: /^INTER_SAMPLE_PEAKS_DETECTED$/,
    kind: "note",
    text: () => "Inter-sample peaks lie above the sample peak (measured by the 4x true-peak detector)",
  },
  {
    pattern: /^INSUFFICIENT_AUDIO_DATA$/,
    kind: "warning",
    text: () => "Too little audio to measure loudness (less than 0.4 s)",
  },
  {
    pattern: /^ALL_BLOCKS_BELOW_ABSOLUTE_GATE$/,
    kind: "warning",
    text: () => "Silent: no part of the audio is loud enough to measure",
  },
  {
    pattern: /^CODEC_OVERSHOOT_COMPENSATED:\s*([-+]?[\d.]+)\s*dB$/,
    kind: "note",
    text: (m) => `Encoder overshoot compensated by ${m[1]} dB`,
  },
  // Plan lines.
  { pattern: /^Limiter engaged to enforce true-peak ceiling$/, kind: "note", text: same },
  { pattern: /^Lossless bitstream frame gain: quantized to .*$/, kind: "note", text: same },
  { pattern: /^Loudness target shortfall of .*$/, kind: "warning", text: same },
  { pattern: /^Lossless bitstream frame gain preserves existing tags; .*$/, kind: "warning", text: same },
  { pattern: /^Lossy audio format will be re-encoded; .*$/, kind: "note", text: same },
  // Verification lines.
  { pattern: /^Lossless bitstream frame gain applied without re-encoding\.?$/, kind: "note", text: same },
  { pattern: /^Lossy audio format was re-encoded; original dynamics preserved\.?$/, kind: "note", text: same },
  { pattern: /^True-peak lookahead limiter applied with max gain reduction of .*$/, kind: "note", text: same },
  { pattern: /^Output loudness deviation of .*$/, kind: "warning", text: same, deviation: true },
  { pattern: /^Sample duration discrepancy: .*$/, kind: "warning", text: same },
  { pattern: /^Some non-critical source metadata tags were omitted.*$/, kind: "warning", text: same },
  { pattern: /^Source metadata tags were not preserved.*$/, kind: "warning", text: same },
  { pattern: /^(Source|Output) metadata read failed: .*$/, kind: "warning", text: same },
  { pattern: /^Source audio damaged: .*$/, kind: "warning", text: same },
  { pattern: /^Cover picture could not be carried over; .*$/, kind: "warning", text: same },
];

const CODE = /^[A-Z][A-Z0-9_]+(?::.*)?$/;

/** An unknown code in words: "SOME_NEW_CODE" → "Some new code". */
function codeWords(code: string): string {
  const words = code.toLowerCase().replace(/_/g, " ");
  return words.charAt(0).toUpperCase() + words.slice(1);
}

/** One back-end line as the page shows it; unknown lines are warnings, unknown codes in words. */
export function finding(raw: string): Finding {
  const line = raw.trim();
  for (const rule of FINDING_RULES) {
    const match = line.match(rule.pattern);
    if (match !== null) {
      const result: Finding = { kind: rule.kind, raw, text: rule.text(match) };
      if (rule.deviation === true) result.deviation = true;
      return result;
    }
  }
  return { kind: "warning", raw, text: CODE.test(line) ? codeWords(line) : line };
}

export function findings(lines: readonly string[] | undefined): Finding[] {
  return (lines ?? []).filter((line) => line.trim() !== "").map(finding);
}
