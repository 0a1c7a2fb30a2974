// The one verdict of a track: what every badge, colour and count of the page
// (Library status, inspector, Audit cards and pills, exports) says about it.
// It is a pure function of the back end's check statuses and the plan; the
// page adds no thresholds of its own and reads no English warning words.
//
// The one judgement the page makes is whether a loudness deviation was
// planned: in Preserve Dynamics a track whose true peak leaves too little
// headroom is planned to land below the target by its shortfall. An output
// that lands where the plan said is verified "with notes" (kind
// HeadroomShortfall), not a failed check.
//
// Its words are the shared table's (dj-labels.json): "Verified", "Verified,
// with notes", "Missed target", "Failed", with a one-line reason (reason.ts).

import type { CheckStatus, LibraryTrack, OutputVerification } from "../client/types";
import { statusLabel } from "../audit/djLabels";
import { type Finding, findings } from "./findings";
import { outputReason, type VerdictReason, writeReason } from "./reason";

export type VerdictTone = "good" | "warn" | "bad" | "muted";

export type VerdictKind =
  /** Not processed (yet): the stage speaks. */
  | "Pending"
  | "Verified"
  /** The output already in the destination was made from this source with these settings. */
  | "UpToDate"
  | "HeadroomShortfall"
  | "Warnings"
  /** A check of the output failed. */
  | "CheckFailed"
  | "Failed"
  | "Cancelled";

export interface LoudnessVerdict {
  outcome: "onTarget" | "shortfall" | "deviation";
  tone: VerdictTone;
  /** Output DJ loudness minus the target, LU (0 when the record has none). */
  differenceDb: number;
}

export interface Verdict {
  kind: VerdictKind;
  tone: VerdictTone;
  /** The word of the Library's status cell and the Audit's stage column. */
  label: string;
  /** Which check and by how much, for every verdict but a plain verified, pending or cancelled one. */
  reason: VerdictReason | null;
  /** Null without a verification. */
  loudness: LoudnessVerdict | null;
  /** The true-peak check's tone; null without a verification. */
  ceilingTone: VerdictTone | null;
  /** Lines that need the user's attention, as texts. */
  warnings: Finding[];
  /** Lines that say how the output was made; nothing to act on. */
  notes: Finding[];
}

/** The back end's pass band of the target-deviation check, dB: an output this close to the planned level is where the plan put it. */
export const PLANNED_LEVEL_TOLERANCE_DB = 0.5;
/** Shortfalls up to this are not shown (the table's chip rule). */
const SHORTFALL_SHOWN_DB = 0.05;
/** The gain of one MP3 global-gain step, dB. */
const FRAME_GAIN_STEP_DB = 1.5051499783;

const TONE_RANK: Record<VerdictTone, number> = { muted: 0, good: 1, warn: 2, bad: 3 };

function worst(a: VerdictTone, b: VerdictTone): VerdictTone {
  return TONE_RANK[b] > TONE_RANK[a] ? b : a;
}

/** Passed green, PassedWithWarnings amber, Failed red, NotChecked (or anything else) muted. */
export function checkTone(status: CheckStatus | string | undefined): VerdictTone {
  if (status === "Passed") return "good";
  if (status === "PassedWithWarnings") return "warn";
  if (status === "Failed") return "bad";
  return "muted";
}

function finite(value: number | null | undefined): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

function sameSetting(a: number, b: number): boolean {
  return Math.abs(a - b) <= 1e-9;
}

type PlannedTrack = Pick<LibraryTrack, "plan" | "analysis" | "completedOutput">;

/** The plan was made for the settings of the output (or no output record says otherwise). */
function planMatchesOutput({ plan, completedOutput: output }: PlannedTrack): boolean {
  return (
    plan !== undefined &&
    (output === undefined ||
      (sameSetting(plan.targetLufs, output.targetLufs) &&
        sameSetting(plan.truePeakCeilingDbtp, output.ceilingDbtp) &&
        plan.mode === output.mode))
  );
}

/** Request and gain (dB) of the output's own settings, worked out again from the source measurement. */
function outputSettingsGain(track: PlannedTrack, output: NonNullable<LibraryTrack["completedOutput"]>) {
  const analysis = track.analysis;
  const loudness = analysis?.representativeDjLufs ?? analysis?.integratedLufs ?? -70;
  const truePeak = analysis?.truePeakDbtp ?? 0;
  const requested = output.targetLufs - loudness;
  if (output.mode !== "PreserveDynamics") return { requested, applied: requested };
  const headroom = output.ceilingDbtp - truePeak;
  const applied =
    track.plan?.selectedPath === "LossyFrameGain" ? frameGainDb(requested, headroom) : Math.min(requested, headroom);
  return { requested, applied };
}

/**
 * The shortfall (dB) the output was planned with. The plan is used when it
 * was made for the settings of the output (or no output record says
 * otherwise); after a re-plan for other settings the shortfall is worked out
 * again from the source measurement and the output's own settings.
 */
export function plannedShortfallDb(track: PlannedTrack): number {
  const { plan, completedOutput: output } = track;
  if (planMatchesOutput(track)) return finite(plan!.shortfallDb) ? Math.max(0, plan!.shortfallDb) : 0;
  if (output === undefined) return 0;
  const { requested, applied } = outputSettingsGain(track, output);
  return Math.max(0, requested - applied);
}

/**
 * The gain (dB) the output was planned with, by the same rule as the shortfall: the plan's
 * when it was made for the output's settings, else worked out again for those settings.
 */
export function plannedOutputGainDb(track: PlannedTrack): number | undefined {
  const { plan, completedOutput: output } = track;
  if (planMatchesOutput(track)) return finite(plan!.appliedGainDb) ? plan!.appliedGainDb : undefined;
  return output === undefined ? undefined : outputSettingsGain(track, output).applied;
}

/**
 * The gain a frame-gain plan applies, dB, as the back end plans it: the whole
 * steps nearest to the request (half away from zero), fewer only where they
 * would take the true peak over the ceiling.
 */
function frameGainDb(requested: number, headroom: number): number {
  const ratio = requested / FRAME_GAIN_STEP_DB;
  const nearest = Math.sign(ratio) * Math.round(Math.abs(ratio));
  const underCeiling = Math.floor(headroom / FRAME_GAIN_STEP_DB + 0.001);
  return Math.min(nearest, underCeiling) * FRAME_GAIN_STEP_DB;
}

/** How the output's loudness stands against the target and the plan. */
export function loudnessVerdict(verification: OutputVerification, plannedShortfall: number): LoudnessVerdict {
  const differenceDb = finite(verification.targetDifferenceDb) ? verification.targetDifferenceDb : 0;
  const status = verification.targetDeviationCompliant;
  if (status === "Passed") return { outcome: "onTarget", tone: "good", differenceDb };
  const planned =
    plannedShortfall > SHORTFALL_SHOWN_DB &&
    Math.abs(differenceDb + plannedShortfall) <= PLANNED_LEVEL_TOLERANCE_DB + 1e-9;
  if (planned) return { outcome: "shortfall", tone: "warn", differenceDb };
  return { outcome: "deviation", tone: checkTone(status) === "bad" ? "bad" : "warn", differenceDb };
}

type VerdictInput = Pick<LibraryTrack, "stage" | "plan" | "analysis" | "verification" | "completedOutput" | "error">;

function withoutVerification(stage: LibraryTrack["stage"], error: string | undefined): Verdict {
  const kind: VerdictKind = stage === "Failed" ? "Failed" : stage === "Cancelled" ? "Cancelled" : "Pending";
  const tone: VerdictTone = kind === "Failed" ? "bad" : "muted";
  return {
    kind,
    tone,
    label: kind === "Pending" ? stage : statusLabel(kind, undefined),
    reason: kind === "Failed" ? writeReason(error) : null,
    loudness: null,
    ceilingTone: null,
    warnings: [],
    notes: [],
  };
}

/** The verdict of one track. */
export function trackVerdict(track: VerdictInput): Verdict {
  const v = track.verification;
  // Kept from an earlier run: up to date, unless the verification it was kept with failed a
  // check, which a later run does not make good.
  if (track.stage === "UpToDate") {
    if (v !== undefined) {
      const judged = trackVerdict({ ...track, stage: "Completed" });
      if (judged.kind === "CheckFailed") return judged;
    }
    const label = statusLabel("UpToDate", undefined);
    return { kind: "UpToDate", tone: "good", label, reason: null, loudness: null, ceilingTone: null, warnings: [], notes: [] };
  }
  // A failed or cancelled retry, a new pass in progress: the stage is newer than any old record.
  if (v === undefined || !track.stage.startsWith("Completed")) return withoutVerification(track.stage, track.error);

  const lines = findings(v.warnings);
  // Gain given up after writing to stay under the ceiling lands a Preserve Dynamics output lower
  // than planned, by that much; in Match Target the limiter's passes are there to make it back.
  const preserved = (track.completedOutput?.mode ?? track.plan?.mode) === "PreserveDynamics";
  const givenUp = preserved ? lines.reduce((sum, line) => sum + (line.shortfallDb ?? 0), 0) : 0;
  const plannedShortfall = plannedShortfallDb(track) + givenUp;
  const loudness = loudnessVerdict(v, plannedShortfall);
  const ceilingTone = checkTone(v.truePeakCompliant);
  const warnings: Finding[] = [];
  const notes: Finding[] = [];
  for (const line of lines) {
    const note = line.kind === "note" || (line.deviation === true && loudness.outcome === "shortfall");
    (note ? notes : warnings).push(note ? { ...line, kind: "note" } : line);
  }

  const checks = [
    v.outputDecodable,
    v.frameCountMatch,
    v.metadataPreservation,
    v.timingAlignment,
    v.truePeakCompliant,
  ];
  let tone: VerdictTone = "good";
  for (const status of checks) tone = worst(tone, checkTone(status));
  const checksAmber = tone === "warn";
  if (v.verificationStatus === "Failed") tone = "bad";
  tone = worst(tone, loudness.tone);
  if (warnings.length > 0) tone = worst(tone, "warn");

  let kind: VerdictKind;
  if (tone === "bad") kind = "CheckFailed";
  else if (tone === "good") kind = "Verified";
  // The planned shortfall alone is amber: nothing else to say.
  else if (loudness.outcome === "shortfall" && !checksAmber && warnings.length === 0) kind = "HeadroomShortfall";
  else kind = "Warnings";

  const output = track.completedOutput;
  const reason =
    tone === "bad" || tone === "warn"
      ? outputReason(
          {
            verification: v,
            loudness,
            plannedShortfallDb: plannedShortfall,
            targetLufs: output?.targetLufs ?? track.plan?.targetLufs,
            ceilingDbtp: output?.ceilingDbtp ?? track.plan?.truePeakCeilingDbtp,
            warnings,
            lines,
          },
          tone,
        )
      : null;
  return { kind, tone, label: statusLabel(kind, reason?.check), reason, loudness, ceilingTone, warnings, notes };
}

/** Verified (with notes or not): an output exists and no check failed. */
export function isVerifiedVerdict(verdict: Verdict): boolean {
  return (
    verdict.kind === "Verified" ||
    verdict.kind === "UpToDate" ||
    verdict.kind === "HeadroomShortfall" ||
    verdict.kind === "Warnings"
  );
}

/** Amber, "Verified, with notes": verified, but with a planned shortfall or a warning. */
export function isWarningVerdict(verdict: Verdict): boolean {
  return verdict.kind === "HeadroomShortfall" || verdict.kind === "Warnings";
}

export type { Finding };
