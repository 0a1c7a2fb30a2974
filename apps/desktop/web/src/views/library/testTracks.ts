// Library tracks in every stage, with measurements, plans and outputs, for
// the library's tests.

import type {
  AnalysisResult,
  LibraryTrack,
  OutputVerification,
  ProcessingPlan,
  TrackStage,
} from "../../client/types";
import { track as baseTrack } from "../../testing/records";

export function analysis(values: Partial<AnalysisResult> = {}): AnalysisResult {
  return {
    schemaVersion: "1.0.0",
    algorithmId: "itu-r-bs1770-4-dj-v1",
    sourceFingerprint: "a".repeat(64),
    analyzedTimestampUtc: 1_700_000_000,
    integratedLufs: -14.2,
    shortTermMaxLufs: -9.1,
    shortTermPercentileLufs: -11.4,
    representativeDjLufs: -11.6,
    samplePeakDbfs: -1.2,
    truePeakDbtp: -0.9,
    isSilentOrInsufficient: false,
    warnings: [],
    analyzerVersion: "lumetra-analyzer 1.4.1",
    ...values,
  };
}

export function plan(values: Partial<ProcessingPlan> = {}): ProcessingPlan {
  return {
    sourceFileId: "file_000000000000",
    targetLufs: -12,
    truePeakCeilingDbtp: -1,
    mode: "PreserveDynamics",
    requestedGainDb: -0.4,
    gainAchievableWithoutLimitingDb: -0.1,
    appliedGainDb: -0.4,
    shortfallDb: 0,
    selectedPath: "PcmRewrite",
    reEncodingRequired: false,
    destinationPath: "/out/x.wav",
    predictedOutputTruePeakDbtp: -1.3,
    warnings: [],
    neutralizeReplaygain: true,
    allowFrameGain: true,
    ...values,
  };
}

export function verification(values: Partial<OutputVerification> = {}): OutputVerification {
  return {
    sourceFingerprint: "a".repeat(64),
    outputFingerprint: "b".repeat(64),
    actualProcessingMethod: "PcmConstantGain",
    outputIntegratedLufs: -12.1,
    outputRepresentativeDjLufs: -12,
    outputSamplePeakDbfs: -1.5,
    outputTruePeakDbtp: -1.2,
    targetDifferenceDb: 0,
    peakCeilingCompliant: true,
    metadataVerified: true,
    sampleDurationSource: 132300,
    sampleDurationOutput: 132300,
    sampleAlignmentMatch: true,
    outputDecodable: "Passed",
    frameCountMatch: "Passed",
    metadataPreservation: "Passed",
    timingAlignment: "Passed",
    truePeakCompliant: "Passed",
    targetDeviationCompliant: "Passed",
    verificationStatus: "Passed",
    warnings: [],
    engineVersion: "lumetra-processor 1.4.1",
    ...values,
  };
}

/** A track with the given stage and extras; `title`/`artist` go into the metadata. */
export function libraryTrack(
  path: string,
  stage: TrackStage,
  extra: Partial<LibraryTrack> & { title?: string | null; artist?: string | null } = {},
): LibraryTrack {
  const { title, artist, ...rest } = extra;
  const base = baseTrack(path, { stage, ...rest });
  if (title === undefined && artist === undefined) return base;
  return {
    ...base,
    source: {
      ...base.source,
      metadataSummary: { ...base.source.metadataSummary, title: title ?? null, artist: artist ?? null },
    },
  };
}
