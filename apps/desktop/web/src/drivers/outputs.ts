// Where a batch's outputs go and what is already there, settled before any
// track is processed: the back end plans every library track's destination at
// once (layout, safe names, distinct names for same-named files), then
// classifies what each batch track's destination already holds. Tracks whose
// output is up to date end there, with the verification of that output.

import type { Api } from "../client/commands";
import { errorText } from "../client/transport";
import type { DestinationLayout, LibraryTrack, ProcessingPlan } from "../client/types";
import { completedOutputOf, patchTrack } from "./tracks";

export type OutputsApi = Pick<Api, "planOutputPaths" | "classifyExistingOutputs">;

export interface OutputSettings {
  destinationDir: string;
  layout: DestinationLayout;
  musicRoots: readonly string[];
}

export interface PreparedBatch {
  /** The tracks still to process, with their plans' final destinations. */
  toProcess: LibraryTrack[];
  /** Tracks that ended "Up to date". */
  upToDate: number;
  /** Tracks that ended "Failed" because they have no safe destination. */
  failed: number;
}

/**
 * The final destination of every track of `library` with a plan, by track id.
 * Null when the back end could not plan them (the plans then stay as they are).
 */
export async function planDestinations(
  api: Pick<OutputsApi, "planOutputPaths">,
  library: readonly LibraryTrack[],
  settings: OutputSettings,
): Promise<Map<string, { destinationPath: string } | { error: string }> | null> {
  const planned = library.filter((track) => track.plan !== undefined);
  if (planned.length === 0) return new Map();
  try {
    const answers = await api.planOutputPaths({
      sourcePaths: planned.map((track) => track.source.path),
      destinationDir: settings.destinationDir,
      layout: settings.layout,
      musicRoots: [...settings.musicRoots],
    });
    if (!Array.isArray(answers) || answers.length !== planned.length) return null;
    return new Map(planned.map((track, index) => [track.id, answers[index]!]));
  } catch (error) {
    console.warn("Could not plan the output paths:", errorText(error));
    return null;
  }
}

/** The plan with another destination (the same plan when it is already there). */
function withDestination(plan: ProcessingPlan, destinationPath: string): ProcessingPlan {
  return plan.destinationPath === destinationPath ? plan : { ...plan, destinationPath };
}

/**
 * Gives each batch track its final destination (from the whole library, so
 * that the same library always gets the same names) and ends the tracks whose
 * destination already holds their up-to-date output. `update` applies a change
 * to the track as it is now.
 */
export async function prepareBatchOutputs(
  api: OutputsApi,
  library: readonly LibraryTrack[],
  batch: readonly LibraryTrack[],
  settings: OutputSettings,
  update: (trackId: string, change: (track: LibraryTrack) => LibraryTrack) => void,
): Promise<PreparedBatch> {
  const prepared: PreparedBatch = { toProcess: [], upToDate: 0, failed: 0 };
  const destinations = await planDestinations(api, library, settings);
  const placed: LibraryTrack[] = [];
  for (const track of batch) {
    const answer = destinations?.get(track.id);
    if (answer === undefined) {
      placed.push(track);
    } else if ("error" in answer) {
      update(track.id, (t) => patchTrack(t, { stage: "Failed", error: answer.error }));
      prepared.failed += 1;
    } else {
      const plan = withDestination(track.plan!, answer.destinationPath);
      if (plan !== track.plan) update(track.id, (t) => patchTrack(t, { plan }));
      placed.push(plan === track.plan ? track : patchTrack(track, { plan }));
    }
  }
  if (placed.length === 0) return prepared;

  let states: Awaited<ReturnType<OutputsApi["classifyExistingOutputs"]>> | null = null;
  try {
    states = await api.classifyExistingOutputs(
      placed.map((track) => ({ plan: track.plan!, sourcePath: track.source.path })),
    );
  } catch (error) {
    console.warn("Could not check the existing outputs:", errorText(error));
  }
  placed.forEach((track, index) => {
    const answer = Array.isArray(states) ? states[index] : undefined;
    const verification = answer?.verification;
    if (answer?.state !== "UpToDate" || verification === undefined) {
      prepared.toProcess.push(track);
      return;
    }
    const plan = track.plan!;
    update(track.id, (t) =>
      patchTrack(t, {
        stage: "UpToDate",
        verification,
        completedOutput: completedOutputOf(`up-to-date:${track.id}`, plan, verification),
        error: undefined,
      }),
    );
    prepared.upToDate += 1;
  });
  return prepared;
}
