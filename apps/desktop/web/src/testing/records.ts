// Small, valid records for tests.

import type { LibraryTrack, SourceFile } from "../client/types";
import { EMPTY_METADATA } from "../drivers/tracks";

export { EMPTY_METADATA };

export function sourceFile(path: string, container = path.split(".").pop() ?? "unknown"): SourceFile {
  return {
    id: `file_${path.length.toString(16).padStart(12, "0")}`,
    path,
    fileName: path.split("/").pop() ?? "unknown",
    fileSizeBytes: 1024,
    modifiedTimestampUtc: 1_700_000_000,
    fingerprint: "a".repeat(64),
    container,
    codec: "pcm_s16le",
    durationSeconds: 3,
    sampleRate: 44100,
    channels: 2,
    bitDepth: 16,
    bitrateBps: null,
    metadataSummary: EMPTY_METADATA,
    cachedAnalysis: null,
  };
}

export function track(path: string, extra: Partial<LibraryTrack> = {}): LibraryTrack {
  return { id: path, source: sourceFile(path), stage: "Queued", selected: true, ...extra };
}
