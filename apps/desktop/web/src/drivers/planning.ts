// Keeps every track's plan consistent with the current planning settings.
// Each settings change raises the revision; a plan records the revision it was
// made for, and an answer that arrives after a newer change is stale and
// dropped, so that only plans for the newest settings stay in effect.

import type { Api } from "../client/commands";
import { errorText } from "../client/transport";
import type { LibraryTrack, ProcessingMode, ProcessingPlan } from "../client/types";
import {
  failAsSilent,
  hasUsableAnalysis,
  isCompletedStage,
  isSilentOrInsufficient,
  patchTrack,
} from "./tracks";

/** The user's choices a plan depends on. Loudness in LUFS, ceiling in dBTP. */
export interface PlanningValues {
  targetLufs: number;
  ceilingDbtp: number;
  mode: ProcessingMode;
  destinationDir: string;
  allowFrameGain: boolean;
  neutralizeReplayGain: boolean;
}

export interface PlanningSettings extends PlanningValues {
  /** Starts at 1 and grows by one on every change. */
  revision: number;
}

export const PLANNING_KEYS: readonly (keyof PlanningValues)[] = [
  "targetLufs",
  "ceilingDbtp",
  "mode",
  "destinationDir",
  "allowFrameGain",
  "neutralizeReplayGain",
];

export interface PlanResult {
  updatedTrack: LibraryTrack;
  /** The settings changed while the plan was computed; `updatedTrack` is the track unchanged. */
  isStale: boolean;
}

// Settings are compared as stored; a smaller difference is the same setting.
const SETTING_TOLERANCE = 1e-6;

/**
 * The track's written output was made with another target, ceiling or mode
 * than `plan`: the track can be processed again. False without either.
 */
export function outputMadeForOtherSettings(track: LibraryTrack, plan: ProcessingPlan | undefined): boolean {
  const output = track.completedOutput;
  if (output === undefined || plan === undefined) return false;
  return (
    Math.abs(output.targetLufs - plan.targetLufs) > SETTING_TOLERANCE ||
    Math.abs(output.ceilingDbtp - plan.truePeakCeilingDbtp) > SETTING_TOLERANCE ||
    output.mode !== plan.mode
  );
}

/**
 * The planning fields of a planned track (plan, revision, error, stage),
 * copied onto the track as it is now; the import sub-step ends with them.
 * With `keepCompletedStage` a completed track stays completed unless its
 * output was made for other settings than the new plan.
 */
export function applyPlanFields(
  current: LibraryTrack,
  planned: LibraryTrack,
  options: { keepCompletedStage?: boolean } = {},
): LibraryTrack {
  const keepStage =
    options.keepCompletedStage === true &&
    isCompletedStage(current.stage) &&
    !outputMadeForOtherSettings(current, planned.plan);
  return patchTrack(current, {
    plan: planned.plan,
    planRevision: planned.planRevision,
    error: planned.error,
    stage: keepStage ? current.stage : planned.stage,
    importStep: undefined,
  });
}

export class PlanningCoordinator {
  private settings: PlanningSettings;

  constructor(
    private readonly api: Pick<Api, "generateProcessingPlan">,
    initial: PlanningValues,
  ) {
    this.settings = { ...pickPlanningValues(initial), revision: 1 };
  }

  get revision(): number {
    return this.settings.revision;
  }

  getSettings(): PlanningSettings {
    return { ...this.settings };
  }

  /** Merges the given values (undefined ones are ignored) and raises the revision. */
  updateSettings(changes: Partial<PlanningValues>): PlanningSettings {
    this.settings = {
      ...this.settings,
      ...pickPlanningValues(changes),
      revision: this.settings.revision + 1,
    };
    return this.getSettings();
  }

  /**
   * Every track with a usable analysis that is not being processed or
   * completed, and whose plan was made for another revision, loses its plan
   * and error and waits ("Queued") for its new plan. Returns the list itself
   * when nothing changed.
   */
  invalidateStaleTracks(tracks: readonly LibraryTrack[]): readonly LibraryTrack[] {
    let next: LibraryTrack[] | null = null;
    tracks.forEach((track, position) => {
      if (!hasUsableAnalysis(track)) return;
      if (track.stage === "Processing" || isCompletedStage(track.stage)) return;
      if (track.planRevision === this.settings.revision) return;
      next ??= tracks.slice();
      next[position] = patchTrack(track, {
        plan: undefined,
        planRevision: undefined,
        error: undefined,
        importStep: undefined,
        stage: "Queued",
      });
    });
    return next ?? tracks;
  }

  /**
   * Plans one track with the given settings. Without an analysis the track is
   * returned unchanged; a silent one fails without asking the back end. An
   * answer (or error) that arrives after the settings changed is stale.
   */
  async planTrack(track: LibraryTrack, settings: PlanningSettings): Promise<PlanResult> {
    const analysis = track.analysis;
    if (analysis === undefined) return { updatedTrack: track, isStale: false };
    if (isSilentOrInsufficient(analysis)) {
      return {
        updatedTrack: failAsSilent(track, analysis),
        isStale: false,
      };
    }
    let changes: Partial<LibraryTrack>;
    try {
      const plan = await this.api.generateProcessingPlan({
        sourceFile: track.source,
        analysis,
        targetLufs: settings.targetLufs,
        ceilingDbtp: settings.ceilingDbtp,
        mode: planningMode(track, settings),
        destinationDir: settings.destinationDir,
        allowFrameGain: settings.allowFrameGain,
        neutralizeReplayGain: settings.neutralizeReplayGain,
      });
      changes = { plan, planRevision: settings.revision, stage: "Ready", error: undefined };
    } catch (error) {
      const text = errorText(error);
      changes = { plan: undefined, planRevision: undefined, stage: "Failed", error: text };
    }
    if (settings.revision !== this.settings.revision) return { updatedTrack: track, isStale: true };
    return { updatedTrack: patchTrack(track, changes), isStale: false };
  }

  /** Plans with the current settings, again and again while the answer comes back stale. */
  async planWithCurrentSettings(track: LibraryTrack): Promise<LibraryTrack> {
    for (;;) {
      const result = await this.planTrack(track, this.getSettings());
      if (!result.isStale) return result.updatedTrack;
    }
  }

  /** Checked, ready tracks whose plan was made for the current settings and carry no error. */
  getProcessableTracks(tracks: readonly LibraryTrack[]): LibraryTrack[] {
    return tracks.filter((track) => isProcessable(track, this.settings.revision));
  }
}

/** The mode a track is planned with: its own, else the batch's. */
export function planningMode(track: LibraryTrack, settings: Pick<PlanningValues, "mode">): ProcessingMode {
  return track.trackMode ?? settings.mode;
}

/** A checked, ready track whose plan was made for settings `revision` and carries no error. */
export function isProcessable(track: LibraryTrack, revision: number): boolean {
  return (
    track.selected &&
    track.stage === "Ready" &&
    track.plan !== undefined &&
    track.planRevision === revision &&
    (track.error === undefined || track.error === "")
  );
}

/** The planning values present (not undefined) in `values`. */
export function pickPlanningValues<T extends Partial<PlanningValues>>(values: T): T {
  const picked: Partial<PlanningValues> = {};
  for (const key of PLANNING_KEYS) {
    if (values[key] !== undefined) (picked as Record<string, unknown>)[key] = values[key];
  }
  return picked as T;
}
