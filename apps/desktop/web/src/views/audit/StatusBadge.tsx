// The coloured badges of the outcome table: a track's stage and the status
// of each verification check.

import type { CheckStatus } from "../../client/types";
import { checkTone, type VerdictTone } from "../../verdict/verdict";

export { checkTone };
export type BadgeTone = VerdictTone;

/** Completed stages are good, "Failed" is bad, anything on the way (or cancelled) is a warning. */
export function stageTone(stage: string): BadgeTone {
  if (stage.startsWith("Completed") || stage === "UpToDate") return "good";
  if (stage === "Failed") return "bad";
  return "warn";
}

/** The timing check knows no warning colour: only Passed and Failed stand out. */
export function timingTone(status: CheckStatus | string): BadgeTone {
  if (status === "Passed") return "good";
  if (status === "Failed") return "bad";
  return "muted";
}

/** `title`: the engine's own name when `text` is its label. */
export function Badge({ tone, text, title }: { tone: BadgeTone; text: string; title?: string }) {
  return (
    <span class={`audit-badge audit-badge--${tone}`} data-tone={tone} title={title}>
      {text}
    </span>
  );
}
