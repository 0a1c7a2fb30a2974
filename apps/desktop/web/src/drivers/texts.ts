// The drivers' own messages, word for word; views and tests share them.

export const SILENT_TRACK_ERROR =
  "Track is silent or has insufficient audio content for loudness analysis";
export const ANALYSIS_CANCELLED = "Analysis cancelled by user";
export const CANCELLED_BEFORE_START =
  "Batch processing was cancelled before this track could start";
export const LAST_BATCH_CANCELLED = "Last batch cancelled";
export const LAST_BATCH_FAILED = "Last batch finished with errors";
export const LAST_BATCH_FINISHED = "Last batch finished";
export const LIBRARY_CLEARED = "Library cleared";

export function skippedText(count: number): string {
  return `Skipped ${count} already loaded track(s)`;
}

export function cannotStartProcessingText(error: string): string {
  return `Cannot start processing: ${error}`;
}

export function requeuedText(count: number): string {
  return `Re-queued ${count} track(s) for processing`;
}

export function removedRootText(rootName: string): string {
  return `Removed root: ${rootName}`;
}
