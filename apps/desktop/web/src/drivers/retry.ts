// Retry of a failed or cancelled track: re-read a file that could never be
// read, measure again where there is no usable measurement, and plan with the
// current settings. Retrying does not process; it makes the track ready for
// the next batch.

import type { Api } from "../client/commands";
import { errorText } from "../client/transport";
import type { LibraryTrack } from "../client/types";
import { applyPlanFields, type PlanningCoordinator } from "./planning";
import type { TrackUpdater } from "./trackUpdates";
import { failAsSilent, isPlaceholderSource, isSilentOrInsufficient, patchTrack } from "./tracks";

export interface RetryHost {
  api: Pick<Api, "probeFile" | "analyzeTrack" | "generateProcessingPlan">;
  planner: PlanningCoordinator;
  updates: TrackUpdater;
}

export function isRetryable(track: LibraryTrack): boolean {
  return track.stage === "Failed" || track.stage === "Cancelled";
}

/**
 * Retries `track` (as read from the list when the retry began). Each step's
 * result goes to the track as it is when the step ends.
 */
export async function retryTrack(host: RetryHost, track: LibraryTrack): Promise<void> {
  const { updates } = host;
  const id = track.id;
  updates.enqueue(id, (t) =>
    patchTrack(t, {
      stage: t.analysis !== undefined ? "Analyzing" : "Queued",
      importStep: t.analysis !== undefined ? "planning" : undefined,
      error: undefined,
      selected: true,
    }),
  );
  let working = track;
  try {
    if (isPlaceholderSource(working.source)) {
      const source = await host.api.probeFile(working.source.path);
      working = patchTrack(working, { source });
      updates.enqueue(id, (t) => patchTrack(t, { source }));
    }
    if (working.analysis === undefined || isSilentOrInsufficient(working.analysis)) {
      updates.enqueue(id, (t) => patchTrack(t, { stage: "Analyzing", importStep: "analysis" }));
      const analysis = await host.api.analyzeTrack(working.source.path);
      working = patchTrack(working, { analysis });
      if (isSilentOrInsufficient(analysis)) {
        updates.enqueue(id, (t) => failAsSilent(t, analysis));
        return;
      }
      updates.enqueue(id, (t) => patchTrack(t, { analysis, importStep: "planning" }));
    }
    const planned = await host.planner.planWithCurrentSettings(working);
    updates.enqueue(id, (t) =>
      patchTrack(applyPlanFields(t, planned), { importStep: undefined, selected: true }),
    );
  } catch (error) {
    const text = errorText(error);
    updates.enqueue(id, (t) =>
      patchTrack(t, { stage: "Failed", error: text, importStep: undefined }),
    );
  }
}
