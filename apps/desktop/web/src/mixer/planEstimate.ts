// The mixer's local estimate of a track's gain plan, from the current target,
// ceiling and mode. It is a preview only: it does not know the processing
// path (frame-gain steps, the limiter's real result), so the library's own
// plan stays the reference for processing.

import type { ProcessingMode } from "../client/types";
import { round2 } from "./levels";

export interface PlanSettings {
  /** LUFS. */
  targetLufs: number;
  /** dBTP. */
  ceilingDbtp: number;
  mode: ProcessingMode;
}

export interface PlanEstimate {
  /** Gain that reaches the target exactly, dB. */
  desiredGainDb: number;
  /** Gain that brings the true peak to the ceiling, dB. */
  headroomDb: number;
  /** Gain the plan applies, dB. */
  appliedGainDb: number;
  /** PreserveDynamics had to stay below the desired gain. */
  limited: boolean;
  resultingLufs: number;
  resultingTruePeakDbtp: number;
}

/** The estimate for a source measured at `sourceLufs` with true peak `sourceTruePeakDbtp`. */
export function estimatePlan(sourceLufs: number, sourceTruePeakDbtp: number, settings: PlanSettings): PlanEstimate {
  const desiredGainDb = round2(settings.targetLufs - sourceLufs);
  const headroomDb = round2(settings.ceilingDbtp - sourceTruePeakDbtp);
  const preserve = settings.mode === "PreserveDynamics";
  const limited = preserve && headroomDb < desiredGainDb;
  const appliedGainDb = limited ? headroomDb : desiredGainDb;
  let resultingTruePeakDbtp = round2(sourceTruePeakDbtp + appliedGainDb);
  if (!preserve) resultingTruePeakDbtp = Math.min(resultingTruePeakDbtp, settings.ceilingDbtp);
  return {
    desiredGainDb,
    headroomDb,
    appliedGainDb,
    limited,
    resultingLufs: round2(sourceLufs + appliedGainDb),
    resultingTruePeakDbtp,
  };
}
