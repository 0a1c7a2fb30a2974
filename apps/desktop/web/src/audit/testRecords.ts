// Plans and verifications as the back end writes them, for the audit's tests.

import type { OutputVerification, ProcessingPlan } from "../client/types";

export const SOURCE_FP = "1f".repeat(32);
export const OUTPUT_FP = "9c".repeat(32);

export function plan(extra: Partial<ProcessingPlan> = {}): ProcessingPlan {
  return {
    sourceFileId: "file_1f1f1f1f1f1f",
    targetLufs: -12,
    truePeakCeilingDbtp: -1,
    mode: "PreserveDynamics",
    requestedGainDb: 6,
    gainAchievableWithoutLimitingDb: 5,
    appliedGainDb: 5,
    shortfallDb: 1,
    selectedPath: "PcmRewrite",
    reEncodingRequired: false,
    destinationPath: "/out/a.wav",
    predictedOutputTruePeakDbtp: -1,
    warnings: ["Loudness target shortfall of 1.0 dB to avoid exceeding -1.0 dBTP ceiling"],
    neutralizeReplaygain: true,
    allowFrameGain: true,
    ...extra,
  };
}

export function verification(extra: Partial<OutputVerification> = {}): OutputVerification {
  return {
    sourceFingerprint: SOURCE_FP,
    outputFingerprint: OUTPUT_FP,
    actualProcessingMethod: "PcmConstantGain",
    outputIntegratedLufs: -11,
    outputRepresentativeDjLufs: -12.31,
    outputSamplePeakDbfs: -1.52,
    outputTruePeakDbtp: -1.04,
    outputFineTruePeakDbtp: -1.02,
    targetDifferenceDb: -0.31,
    limiterPasses: null,
    peakCeilingCompliant: true,
    metadataVerified: true,
    sampleDurationSource: 132300,
    sampleDurationOutput: 132300,
    sampleAlignmentMatch: false,
    alignmentOffsetFrames: null,
    outputDecodable: "Passed",
    frameCountMatch: "Passed",
    metadataPreservation: "Passed",
    timingAlignment: "NotChecked",
    truePeakCompliant: "Passed",
    targetDeviationCompliant: "Passed",
    verificationStatus: "Passed",
    warnings: [],
    engineVersion: "lumetra-processor 1.4.1",
    ...extra,
  };
}
