// The JSON audit: an array with one object per track in library order,
// pretty-printed with two-space indentation. Keys come in a fixed order, the
// nested plan and verification included, whatever order the records were
// built or restored in; every key is written, absent values as null.

import type { LibraryTrack, OutputVerification, ProcessingPlan } from "../client/types";
import { trackVerdict, type VerdictKind } from "../verdict/verdict";
import { errorOf, sourceFingerprintOf } from "./fields";

const PLAN_KEYS: readonly (keyof ProcessingPlan)[] = [
  "sourceFileId",
  "targetLufs",
  "truePeakCeilingDbtp",
  "mode",
  "requestedGainDb",
  "gainAchievableWithoutLimitingDb",
  "appliedGainDb",
  "shortfallDb",
  "selectedPath",
  "reEncodingRequired",
  "destinationPath",
  "predictedOutputTruePeakDbtp",
  "warnings",
  "neutralizeReplaygain",
  "allowFrameGain",
];

const VERIFICATION_KEYS: readonly (keyof OutputVerification)[] = [
  "sourceFingerprint",
  "outputFingerprint",
  "actualProcessingMethod",
  "outputIntegratedLufs",
  "outputRepresentativeDjLufs",
  "outputSamplePeakDbfs",
  "outputTruePeakDbtp",
  "outputFineTruePeakDbtp",
  "targetDifferenceDb",
  "limiterPasses",
  "peakCeilingCompliant",
  "metadataVerified",
  "sampleDurationSource",
  "sampleDurationOutput",
  "sampleAlignmentMatch",
  "alignmentOffsetFrames",
  "outputDecodable",
  "frameCountMatch",
  "metadataPreservation",
  "timingAlignment",
  "truePeakCompliant",
  "targetDeviationCompliant",
  "verificationStatus",
  "warnings",
  "engineVersion",
];

/** One audit entry; the key order of this type is the key order of the file. */
export interface AuditEntry {
  id: string;
  fileName: string;
  path: string;
  sourceFingerprint: string | null;
  stage: string;
  error: string | null;
  plan: Record<string, unknown> | null;
  verification: Record<string, unknown> | null;
  /** What the page shows: the verdict, its warnings and notes as texts. */
  verdict: { kind: VerdictKind; label: string; reason: string | null; warnings: string[]; notes: string[] };
}

/** Copies the record's known keys in their wire order; keys of no known field are left out. */
function ordered<T extends object>(record: T | undefined, keys: readonly (keyof T)[]) {
  if (record === undefined || record === null) return null;
  const copy: Record<string, unknown> = {};
  for (const key of keys) copy[key as string] = record[key] ?? null;
  return copy;
}

function verdictEntry(track: LibraryTrack): AuditEntry["verdict"] {
  const verdict = trackVerdict(track);
  return {
    kind: verdict.kind,
    label: verdict.label,
    reason: verdict.reason?.text ?? null,
    warnings: verdict.warnings.map((line) => line.text),
    notes: verdict.notes.map((line) => line.text),
  };
}

export function auditEntry(track: LibraryTrack): AuditEntry {
  return {
    id: track.id,
    fileName: track.source.fileName,
    path: track.source.path,
    sourceFingerprint: sourceFingerprintOf(track),
    stage: track.stage,
    error: errorOf(track),
    plan: ordered(track.plan, PLAN_KEYS),
    verification: ordered(track.verification, VERIFICATION_KEYS),
    verdict: verdictEntry(track),
  };
}

/** The whole JSON audit of the library, in library order. */
export function auditJson(tracks: readonly LibraryTrack[]): string {
  return JSON.stringify(tracks.map(auditEntry), null, 2);
}
