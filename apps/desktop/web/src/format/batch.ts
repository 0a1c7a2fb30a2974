// The one-word batch status of the Music Explorer and the texts of the
// control deck's processing line.

import type { AppState } from "../state/appState";

export type BatchStatusWord = "Processing" | "Scanning" | "Reading" | "Analyzing" | "Planning" | "Ready";

/**
 * "Processing" while processing; else, while an import is busy, its phase
 * ("Scanning", "Reading", "Analyzing"); else "Planning" while a re-plan runs;
 * else "Ready".
 */
export function batchStatusWord(
  state: Pick<AppState, "processing" | "planning" | "importStatus">,
): BatchStatusWord {
  if (state.processing) return "Processing";
  if (state.importStatus.busy) {
    switch (state.importStatus.phase) {
      case "reading":
        return "Reading";
      case "analyzing":
        return "Analyzing";
      default:
        // A busy queue between requests (or before the first message) is still scanning.
        return "Scanning";
    }
  }
  if (state.planning > 0) return "Planning";
  return "Ready";
}

export const PROCESSING_LINE = "Processing batch & independent remeasurement...";
export const CANCELLING_LINE = "Cancelling processing and cleaning temporary files...";

export function processingLine(cancelling: boolean): string {
  return cancelling ? CANCELLING_LINE : PROCESSING_LINE;
}
