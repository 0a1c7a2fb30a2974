// The coloured badges of the outcome table: a track's stage and the status
// of each verification check.

import type { CheckStatus } from "../../client/types";

export type BadgeTone = "good" | "warn" | "bad" | "muted";

/** Completed stages are good, "Failed" is bad, anything on the way (or cancelled) is a warning. */
export function stageTone(stage: string): BadgeTone {
  if (stage.startsWith("Completed") || stage === "UpToDate") return "good";
  if (stage === "Failed") return "bad";
  return "warn";
}

/** Passed, PassedWithWarnings and Failed in their colours; NotChecked (or anything else) muted. */
export function checkTone(status: CheckStatus | string): BadgeTone {
  if (status === "Passed") return "good";
  if (status === "PassedWithWarnings") return "warn";
  if (status === "Failed") return "bad";
  return "muted";
}

/** The timing check knows no warning colour: only Passed and Failed stand out. */
export function timingTone(status: CheckStatus | string): BadgeTone {
  if (status === "Passed") return "good";
  if (status === "Failed") return "bad";
  return "muted";
}

export function Badge({ tone, text }: { tone: BadgeTone; text: string }) {
  return (
    <span class={`audit-badge audit-badge--${tone}`} data-tone={tone}>
      {text}
    </span>
  );
}
