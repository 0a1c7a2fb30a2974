// Texts and text rules of the Track Inspector, the inline waveform lane and
// the waveform comparison dialog. Pure functions of the records, shared by
// the views and their tests. Levels in LUFS / dBTP / dBFS, times in seconds.

import { modeLabel } from "../../app/texts";
import type {
  AnalysisResult,
  CheckStatus,
  CompletedOutput,
  OutputVerification,
  ProcessingMode,
  ProcessingPlan,
  SourceFile,
} from "../../client/types";
import { formatLoudness, formatSetting, formatSigned, formatTruePeak } from "../../format/display";
import { checkTone, type LoudnessVerdict, type VerdictTone } from "../../verdict/verdict";

// ---- Track Inspector ----

export const INSPECTOR_HEADING = "Track Inspector";
export const COMPARE_WAVEFORMS_LABEL = "Compare waveforms";
export const CLOSE_INSPECTOR_LABEL = "Close Inspector";

export const SOURCE_PARAMETERS_HEADING = "Source Parameters";
export const LOUDNESS_HEADING = "Loudness Measurements (BS.1770-4)";
export const METER_LABEL = "DJ Loudness vs Target";
export const MORE_MEASUREMENTS_LABEL = "More measurements";
export const PLAN_HEADING = "Proposed Processing Plan";
export const VERIFICATION_HEADING = "Independent Output Verification";

export const FIELD = {
  format: "Format:",
  sampleRate: "Sample Rate:",
  channels: "Channels:",
  duration: "Duration:",
  fileSize: "File Size:",
  fingerprint: "Fingerprint:",
  djLoudness: "DJ Loudness:",
  truePeak: "True Peak (4x Sinc):",
  integrated: "Integrated:",
  shortTermMax: "Short-Term Maximum:",
  samplePeak: "Sample Peak:",
  measuredAs: "Measured as:",
  mode: "Mode:",
  appliedGain: "Applied Gain:",
  reEncoding: "Re-encoding Required:",
  outputDj: "Output DJ Loudness:",
  outputTruePeak: "Output True Peak:",
  frameCount: "Frame Count:",
  metadata: "Metadata Preserved:",
  timing: "Timing Alignment:",
  status: "Status:",
} as const;

/** The analysis' note of a mono source measured as dual mono. */
export const DUAL_MONO_CODE = "MONO_MEASURED_AS_DUAL_MONO";

/** How the channels were measured: a mono source as dual mono (both mixer channels), else as recorded. */
export function measuredAsText(analysis: AnalysisResult): string {
  const codes = Array.isArray(analysis.warnings) ? analysis.warnings : [];
  return codes.includes(DUAL_MONO_CODE)
    ? "Dual mono (played on both channels, +3.01 dB over one)"
    : "Channels as recorded";
}

/** "WAV (pcm_s16le • 16-bit)"; the bit rate in kbps when there is no bit depth; only the codec when neither is known. */
export function sourceFormatText(source: SourceFile): string {
  const container = source.container.toUpperCase();
  let detail = source.codec;
  if (typeof source.bitDepth === "number" && source.bitDepth > 0) {
    detail += ` • ${source.bitDepth}-bit`;
  } else if (typeof source.bitrateBps === "number" && source.bitrateBps > 0) {
    detail += ` • ${Math.round(source.bitrateBps / 1000)} kbps`;
  }
  return `${container} (${detail})`;
}

export function sampleRateText(hz: number): string {
  return `${hz} Hz`;
}

/** "Stereo (2)" or "Mono (1)"; any other count as the bare number. */
export function channelsText(channels: number): string {
  if (channels === 2) return "Stereo (2)";
  if (channels === 1) return "Mono (1)";
  return String(channels);
}

export function fingerprintText(fingerprint: string): string {
  return `${fingerprint.slice(0, 10)}...`;
}

export const DEFAULT_REFERENCE_TARGET_LUFS = -14;
export const DEFAULT_REFERENCE_CEILING_DBTP = -1;

export interface ReferenceValues {
  targetLufs: number;
  ceilingDbtp: number;
}

function finite(value: number | null | undefined): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

/**
 * The target and ceiling the inspector measures against: the plan's, else
 * what the verification implies (target: output integrated loudness minus
 * the target difference; ceiling: the output true peak), else -14 / -1.
 */
export function referenceValues(
  plan: ProcessingPlan | undefined,
  verification: OutputVerification | undefined,
): ReferenceValues {
  let targetLufs = DEFAULT_REFERENCE_TARGET_LUFS;
  if (plan !== undefined && finite(plan.targetLufs)) {
    targetLufs = plan.targetLufs;
  } else if (finite(verification?.outputIntegratedLufs) && finite(verification?.targetDifferenceDb)) {
    targetLufs = verification!.outputIntegratedLufs! - verification!.targetDifferenceDb!;
  }
  let ceilingDbtp = DEFAULT_REFERENCE_CEILING_DBTP;
  if (plan !== undefined && finite(plan.truePeakCeilingDbtp)) {
    ceilingDbtp = plan.truePeakCeilingDbtp;
  } else if (finite(verification?.outputTruePeakDbtp)) {
    ceilingDbtp = verification!.outputTruePeakDbtp!;
  }
  return { targetLufs, ceilingDbtp };
}

// ---- Static loudness meter ----

export const METER_BOTTOM_LUFS = -24;
export const METER_TOP_LUFS = 0;
export const METER_SCALE_LABELS = ["-24", "-18", "-12", "-6", "0"] as const;

/** Fill in percent: 0 at or below -24 LUFS, 100 at or above 0, else round((v + 24) / 24 × 100). */
export function meterPercent(lufs: number): number {
  if (Number.isNaN(lufs) || lufs <= METER_BOTTOM_LUFS) return 0;
  if (lufs >= METER_TOP_LUFS) return 100;
  return Math.round(((lufs - METER_BOTTOM_LUFS) / (METER_TOP_LUFS - METER_BOTTOM_LUFS)) * 100);
}

/** The peak tick stays inside the meter: min(99, fill). */
export function meterPeakTickPercent(fillPercent: number): number {
  return Math.min(99, fillPercent);
}

export function meterTargetTitle(targetLufs: number): string {
  return `Target: ${formatSetting(targetLufs)} LUFS`;
}

/** The meter's value with one decimal; "— LUFS" when not measured. */
export function meterValueText(lufs: number | null | undefined): string {
  return finite(lufs) ? `${lufs.toFixed(1)} LUFS` : "— LUFS";
}

// ---- Plan ----

export function reEncodingText(required: boolean): string {
  return required ? "Yes (Lossless)" : "No (Bitstream/PCM)";
}

// ---- Verification ----

/** Colours of the inspector's badges. */
export type InspectorTone = "green" | "amber" | "red" | "cyan" | "muted";

export interface VerificationBadge {
  check: "loudness" | "ceiling";
  tone: InspectorTone;
  text: string;
}

// Differences of rounded decimals are not exact in binary: -0.95 − (-1) is
// 0.05000000000000004. Comparisons allow this much.
const ROUNDING = 1e-9;

export const VERDICT_TONES: Record<VerdictTone, InspectorTone> = {
  good: "green",
  warn: "amber",
  bad: "red",
  muted: "muted",
};

/** The loudness badge of the track's verdict (see verdict/verdict.ts). */
export function loudnessBadge(loudness: LoudnessVerdict, targetLufs: number): VerificationBadge {
  const d = loudness.differenceDb;
  const tone = VERDICT_TONES[loudness.tone];
  switch (loudness.outcome) {
    case "onTarget":
      return {
        check: "loudness",
        tone,
        text: `✓ Target Compliant (${targetLufs.toFixed(1)} LUFS · Δ ${formatSigned(d, 2, true)} LU)`,
      };
    case "shortfall":
      return {
        check: "loudness",
        tone,
        text: `⚠ Short of the Target as Planned (${formatSigned(d, 2, false)} LU)`,
      };
    case "deviation":
      return {
        check: "loudness",
        tone,
        text: `${tone === "red" ? "✖" : "⚠"} Loudness Deviation (${formatSigned(d, 2, false)} LU)`,
      };
  }
}

/** The ceiling badge: the back end's true-peak check, with the excess over the ceiling when it failed. */
export function ceilingBadge(verification: OutputVerification, ceilingDbtp: number): VerificationBadge {
  const truePeak = verification.outputTruePeakDbtp;
  const excess = finite(truePeak) ? Math.max(0, truePeak - ceilingDbtp) : 0;
  if (verification.truePeakCompliant === "Passed") {
    return { check: "ceiling", tone: "cyan", text: `✓ Ceiling Preserved (${ceilingDbtp.toFixed(2)} dBTP)` };
  }
  return { check: "ceiling", tone: "red", text: `✖ Ceiling Exceeded (+${excess.toFixed(2)} dB)` };
}


/** Status badges: Passed green, PassedWithWarnings amber, Failed red, anything else muted (the audit's rule). */
export function statusTone(status: CheckStatus | string): InspectorTone {
  return VERDICT_TONES[checkTone(status)];
}

/** N + " frames (" + Matched / Not Checked / Discrepancy + ")". */
export function frameCountText(verification: OutputVerification): string {
  const status = verification.frameCountMatch;
  const word = status === "Passed" ? "Matched" : status === "NotChecked" ? "Not Checked" : "Discrepancy";
  return `${verification.sampleDurationOutput} frames (${word})`;
}

// ---- Inline waveform lane ----

export type LaneMode = "before" | "after";

export function laneHeading(mode: LaneMode): string {
  return mode === "before" ? "Before · Original waveform" : "After · Processed output";
}

export const LANE_BEFORE_LABEL = "Before";
export const LANE_AFTER_LABEL = "After";
export const FIT_AMPLITUDE_LABEL = "Fit amplitude";
export const RESET_AMPLITUDE_LABEL = "Reset amplitude";
export const EXPAND_COMPARISON_LABEL = "Expand comparison";
export const RETRY_WAVEFORM_LABEL = "Retry waveform";

export const LANE_OTHER_SOURCE =
  "This output belongs to a different source fingerprint; this pair is not verified.";
export const LANE_PAUSED = "Preview decoding paused while processing or comparing.";
export const LANE_AFTER_ANALYSIS = "Waveform will load after analysis.";
export const LANE_LOADING = "Reading waveform locally…";
export const LANE_NOTHING = "No waveform available.";
export const LANE_INVALID = "Waveform identity or audio data is invalid. Re-import this track.";
export const LANE_UNLOCK = "Process this track to unlock its actual After preview.";

/** Smallest scale of a fitted lane and of an unfitted one. */
export const FITTED_MIN_SCALE = 0.01;
export const FULL_SCALE = 1;

/** The lane's amplitude scale: the largest absolute bin value, at least 0.01 fitted, else at least 1. */
export function laneScale(largestAbsolute: number, fitted: boolean): number {
  const largest = finite(largestAbsolute) ? largestAbsolute : 0;
  return Math.max(largest, fitted ? FITTED_MIN_SCALE : FULL_SCALE);
}

/** "Output pass: " + mode + " · target " + target + " LUFS · ceiling " + ceiling + " dBTP." */
export function laneOutputPassText(output: Pick<CompletedOutput, "mode" | "targetLufs" | "ceilingDbtp">): string {
  return `Output pass: ${modeLabel(output.mode)} · target ${formatSetting(output.targetLufs)} LUFS · ceiling ${formatSetting(output.ceilingDbtp)} dBTP.`;
}

export interface LaneCaptionInput {
  mode: LaneMode;
  /** Shown envelope facts, or null without data. */
  data: { durationSeconds: number; channels: 1 | 2; scale: number } | null;
  fitted: boolean;
  output: Pick<CompletedOutput, "mode" | "targetLufs" | "ceilingDbtp"> | undefined;
}

export function laneCaption(input: LaneCaptionInput): string {
  const { data } = input;
  if (data !== null) {
    return (
      `${data.durationSeconds.toFixed(2)} s · ${data.channels === 2 ? "Stereo: L / R" : "Mono"}` +
      ` · ±${data.scale.toFixed(2)} amplitude${input.fitted ? " (display zoom)" : ""}` +
      ` · Overview envelope; ${input.mode === "after" ? "actual output file" : "audio unchanged"}`
    );
  }
  if (input.output !== undefined) return laneOutputPassText(input.output);
  return LANE_UNLOCK;
}

// ---- Comparison dialog ----

export const COMPARE_TITLE = "Waveform comparison";
export const COMPARE_CLOSE_LABEL = "Close";
export const COMPARE_LOADING = "Reading audio locally…";
export const COMPARE_PREVIOUS_SETTINGS = "This output belongs to previous processing settings.";
export const COMPARE_OTHER_SOURCE =
  "This output was produced from a different source fingerprint. These lanes are not a verified before/after pair.";
export const COMPARE_NO_OUTPUT = "No processed output yet. Process this track to compare actual audio.";
export const COMPARE_ORIGINAL_HEADING = "Original";
export const COMPARE_OUTPUT_HEADING = "Processed output";
export const COMPARE_DURATIONS_DIFFER = " · Source and output durations differ; no stretching or trimming applied.";
export const COMPARE_FOOTER =
  "Overview envelope only. Zoom does not add sample detail. Sample amplitudes are not a true-peak detector. " +
  "Dashed reference and highlights compare sample peaks with the chosen ceiling amplitude; they do not establish " +
  "true-peak compliance.";

export const INSPECT_TIME_LABEL = "Inspect time";
export const ZOOM_OUT_LABEL = "Zoom out";
export const ZOOM_IN_LABEL = "Zoom in";
export const EARLIER_LABEL = "Earlier";
export const LATER_LABEL = "Later";
export const FIT_TRACK_LABEL = "Fit track";

export function zoomLabel(zoom: number): string {
  return `${zoom}x`;
}

/** The subtitle; its last part says what the timing-alignment check of the output found, if it ran. */
export function compareSubtitle(
  fileName: string,
  scale: number,
  verification?: Pick<OutputVerification, "timingAlignment" | "alignmentOffsetFrames">,
): string {
  let alignment = "alignment not verified";
  if (verification?.timingAlignment === "Passed") alignment = "sample-aligned with the source (verified)";
  else if (verification?.timingAlignment === "Failed") {
    const offset = verification.alignmentOffsetFrames;
    alignment =
      typeof offset === "number" && offset !== 0
        ? `output ${Math.abs(offset)} frames ${offset > 0 ? "late" : "early"} against the source`
        : "output not aligned with the source";
  }
  return `${fileName} · Actual decoded audio · shared amplitude scale ±${scale.toFixed(2)} · ${alignment}`;
}

export function compareOutputPassText(output: Pick<CompletedOutput, "mode" | "targetLufs" | "ceilingDbtp">): string {
  return `Output pass: ${modeLabel(output.mode)}, target ${formatSetting(output.targetLufs)} LUFS, ceiling ${formatSetting(output.ceilingDbtp)} dBTP.`;
}

// Targets and ceilings are set in 0.5 steps; a stored value may differ from
// the plan's by binary rounding only.
function sameSetting(a: number, b: number): boolean {
  return Math.abs(a - b) <= ROUNDING;
}

/** The output was made with another target, ceiling, mode or destination than the current plan. */
export function outputFromPreviousSettings(
  output: Pick<CompletedOutput, "targetLufs" | "ceilingDbtp" | "mode" | "path">,
  plan: Pick<ProcessingPlan, "targetLufs" | "truePeakCeilingDbtp" | "mode" | "destinationPath"> | undefined,
): boolean {
  if (plan === undefined) return false;
  return (
    !sameSetting(output.targetLufs, plan.targetLufs) ||
    !sameSetting(output.ceilingDbtp, plan.truePeakCeilingDbtp) ||
    output.mode !== plan.mode ||
    output.path !== plan.destinationPath
  );
}

/** "Integrated " + integrated + " · DJ loudness " + DJ loudness + " · true peak " + true peak. */
export function measurementsLine(
  integratedLufs: number | null | undefined,
  djLufs: number | null | undefined,
  truePeakDbtp: number | null | undefined,
): string {
  return `Integrated ${formatLoudness(integratedLufs)} · DJ loudness ${formatLoudness(djLufs)} · true peak ${formatTruePeak(truePeakDbtp)}`;
}

/** "Decoded duration: " + seconds with three decimals + " s · Envelope bin: " + milliseconds with one decimal + " ms". */
export function durationLine(durationSeconds: number, binSeconds: number): string {
  return `Decoded duration: ${durationSeconds.toFixed(3)} s · Envelope bin: ${(binSeconds * 1000).toFixed(1)} ms`;
}

/** Durations differ when they print differently at the dialog's three decimals. */
export function durationsDiffer(sourceSeconds: number, outputSeconds: number): boolean {
  return sourceSeconds.toFixed(3) !== outputSeconds.toFixed(3);
}

export function outputUnavailableText(error: string): string {
  return `Output preview unavailable: ${error}`;
}

export function cursorText(timeLabelText: string): string {
  return `Cursor: ${timeLabelText}`;
}

/** A bin's sample-peak level with one decimal + " dBFS", or "—" when there is none. */
export function binLevelText(levelDbfs: number | null): string {
  return levelDbfs === null ? "—" : `${levelDbfs.toFixed(1)} dBFS`;
}

export const SOURCE_PEAK_LABEL = "Source bin sample peak: ";
export const OUTPUT_PEAK_LABEL = "Output bin sample peak: ";

/** The mode as the inspector shows it. */
export function planModeText(mode: ProcessingMode): string {
  return modeLabel(mode);
}
