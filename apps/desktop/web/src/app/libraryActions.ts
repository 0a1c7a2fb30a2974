// The Library's actions: import, cancel, settings, processing, retry, track
// selection and removal, the music roots. Views call these (never the client
// directly for this work). Each reports failures the way the page does
// everywhere: as the back end's text, unchanged.

import { errorText } from "../client/transport";
import type { DestinationLayout, LibraryTrack, ProcessingMode } from "../client/types";
import { runBatch, type BatchSummary } from "../drivers/batch";
import { isRetryable, retryTrack as retryOneTrack } from "../drivers/retry";
import { addMusicRoots, removeMusicRoot } from "../drivers/roots";
import { batchResults } from "../format/batchResults";
import {
  ANALYSIS_CANCELLED,
  LAST_BATCH_CANCELLED,
  LAST_BATCH_FAILED,
  LAST_BATCH_FINISHED,
  LIBRARY_CLEARED,
  cannotStartProcessingText,
  removedRootText,
  requeuedText,
} from "../drivers/texts";
import { duplicateKey, patchTrack, stripTrailingSeparators } from "../drivers/tracks";
import { isBatchBusy, type AppState, workerLimit } from "../state/appState";
import {
  writeDestinationDir,
  writeDestinationLayout,
  writeNotificationsEnabled,
  writeWorkerCount,
} from "../storage/preferences";
import type { PlanningValues } from "../drivers/planning";
import type { AppContext } from "./context";
import { importPaths, lastPathComponent } from "./importPaths";

export { importPaths } from "./importPaths";
export { importProgressPercent } from "../drivers/importQueue";
export type { BatchSummary } from "../drivers/batch";

export type SettingsChanges = Partial<PlanningValues>;

// ---- Pure helpers for the views' disabled states ----

/** An import request runs or waits. */
export function isImportBusy(state: Pick<AppState, "importStatus">): boolean {
  return state.importStatus.busy;
}

/** The Process button may start a batch now. */
export function canProcess(
  state: Pick<AppState, "processing" | "batchStarting" | "planning" | "importStatus" | "tracks">,
): boolean {
  return (
    !isBatchBusy(state) && state.planning === 0 && !isImportBusy(state) && state.tracks.length > 0
  );
}

function logFailure(what: string) {
  return (error: unknown) => console.error(`${what}:`, errorText(error));
}

// ---- Import ----

/**
 * Cancels the import (status bar or explorer Cancel): the queue stops, the
 * back end's analyses are cancelled, tracks still waiting for or in analysis
 * become "Cancelled".
 */
export function cancelImport(ctx: AppContext): void {
  const { drivers, store } = ctx;
  drivers.imports.cancel();
  ctx.api.cancelAnalysis().catch(logFailure("Could not cancel the analysis"));
  drivers.updates.flush();
  store.set((state) => {
    let changed = false;
    const tracks = state.tracks.map((track) => {
      if (track.stage !== "Analyzing" && track.stage !== "Queued") return track;
      changed = true;
      return patchTrack(track, {
        stage: "Cancelled",
        error: ANALYSIS_CANCELLED,
        importStep: undefined,
      });
    });
    return changed
      ? { tracks, recentActivity: ANALYSIS_CANCELLED }
      : { recentActivity: ANALYSIS_CANCELLED };
  });
}

/** The Guide's "Try with demo tracks": the demo tracks of the back end, imported. */
export async function loadDemoTracks(ctx: AppContext): Promise<void> {
  if (isBatchBusy(ctx.store.get())) return;
  let paths: string[];
  try {
    paths = (await ctx.api.resolveDemoFixtures()) ?? [];
  } catch (error) {
    ctx.store.set({ recentActivity: `Could not load the demo tracks: ${errorText(error)}` });
    return;
  }
  if (!ctx.isActive()) return;
  importPaths(ctx, Array.isArray(paths) ? paths : []);
}

// ---- Settings ----

function validChanges(changes: SettingsChanges): Partial<PlanningValues> {
  const valid: Partial<PlanningValues> = {};
  const finite = (value: unknown): value is number =>
    typeof value === "number" && Number.isFinite(value);
  if (finite(changes.targetLufs)) valid.targetLufs = changes.targetLufs;
  if (finite(changes.ceilingDbtp)) valid.ceilingDbtp = changes.ceilingDbtp;
  if (changes.mode === "PreserveDynamics" || changes.mode === "MatchTarget") {
    valid.mode = changes.mode;
  }
  if (typeof changes.destinationDir === "string" && changes.destinationDir.trim() !== "") {
    valid.destinationDir = changes.destinationDir.trim();
  }
  if (typeof changes.allowFrameGain === "boolean") valid.allowFrameGain = changes.allowFrameGain;
  if (typeof changes.neutralizeReplayGain === "boolean") {
    valid.neutralizeReplayGain = changes.neutralizeReplayGain;
  }
  return valid;
}

/**
 * Changes target, ceiling, mode, destination or the two switches. Refused
 * (false) while processing runs or a batch is starting, and when no valid
 * value was given (an empty destination is ignored). A chosen destination is
 * stored and from then on the back end's default no longer replaces it.
 * Values that differ from the current ones start a re-plan of the library.
 */
export function changeSettings(ctx: AppContext, changes: SettingsChanges): boolean {
  const state = ctx.store.get();
  if (isBatchBusy(state) || !ctx.isActive()) return false;
  const valid = validChanges(changes);
  if (Object.keys(valid).length === 0) return false;
  if (valid.destinationDir !== undefined) {
    writeDestinationDir(valid.destinationDir, ctx.storage);
    ctx.store.set({ destinationChosen: true });
  }
  const differing: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(valid)) {
    if (!Object.is(state[key as keyof PlanningValues], value)) differing[key] = value;
  }
  if (Object.keys(differing).length > 0) {
    ctx.drivers.changePlanningSettings(differing as Partial<PlanningValues>);
  }
  return true;
}

/**
 * Gives the tracks their own mode ("limit these": "MatchTarget", the limiter
 * for those tracks only), or back the batch's (`undefined`). The whole library
 * is re-planned, as after any settings change. Refused (false) while a batch
 * runs or starts, and when no track changes.
 */
export function setTrackMode(
  ctx: AppContext,
  ids: readonly string[],
  mode: ProcessingMode | undefined,
): boolean {
  if (isBatchBusy(ctx.store.get()) || !ctx.isActive()) return false;
  const wanted = new Set(ids);
  let changed = false;
  ctx.drivers.updates.flush();
  ctx.store.set((state) => {
    const tracks = state.tracks.map((track) => {
      if (!wanted.has(track.id) || track.trackMode === mode) return track;
      changed = true;
      const { trackMode: _previous, ...rest } = track;
      return mode === undefined ? rest : { ...rest, trackMode: mode };
    });
    return changed ? { tracks } : null;
  });
  if (changed) ctx.drivers.changePlanningSettings({});
  return changed;
}

/** "Change": the folder dialog starting at the current destination, then the settings change. */
export async function chooseDestinationFolder(ctx: AppContext): Promise<void> {
  const state = ctx.store.get();
  if (isBatchBusy(state)) return;
  let folder: string | null;
  try {
    const start = state.destinationDir === "" ? undefined : state.destinationDir;
    folder = await ctx.api.pickFolderDialog(start);
  } catch (error) {
    ctx.store.set({ recentActivity: `Could not change destination: ${errorText(error)}` });
    return;
  }
  if (typeof folder === "string" && folder.trim() !== "") {
    changeSettings(ctx, { destinationDir: folder });
  }
}

/** "Flat" or "Keep folder structure": where the next batch puts its outputs; stored. */
export function setDestinationLayout(ctx: AppContext, layout: DestinationLayout): void {
  if (isBatchBusy(ctx.store.get())) return;
  writeDestinationLayout(layout, ctx.storage);
  ctx.store.set({ destinationLayout: layout });
}

/** The batch option "Replace outdated outputs"; off at every start, never stored. */
export function setReplaceOutdated(ctx: AppContext, replace: boolean): void {
  if (isBatchBusy(ctx.store.get())) return;
  ctx.store.set({ replaceOutdated: replace });
}

/** Worker count for analysis and processing; stored rounded and clamped to 1..the machine's cores. */
export function setWorkerCount(ctx: AppContext, count: number): void {
  ctx.store.set({ workerCount: writeWorkerCount(count, ctx.storage, workerLimit(ctx.store.get())) });
}

export function setNotificationsEnabled(ctx: AppContext, enabled: boolean): void {
  writeNotificationsEnabled(enabled, ctx.storage);
  ctx.store.set({ notificationsEnabled: enabled });
}

// ---- Processing ----

/**
 * Processes the checked, ready tracks (Process button, Ctrl/Cmd+Enter, the
 * mixer's batch button). Refused (null) while processing runs, a batch is
 * starting, a re-plan runs or an import is busy. Resolves when the batch has
 * ended, with its counts.
 */
export async function startProcessing(ctx: AppContext): Promise<BatchSummary | null> {
  const { store, drivers } = ctx;
  const state = store.get();
  if (!ctx.isActive() || isBatchBusy(state) || state.planning > 0 || isImportBusy(state)) {
    return null;
  }
  drivers.cancelRequested = false;
  // The results of the batch before give way to this one's.
  store.set({ batchStarting: true, batchResults: null, batchResultsShown: false });
  let summary: BatchSummary | null = null;
  try {
    summary = await runBatch(
      {
        api: ctx.api,
        shell: ctx.shell,
        environment: drivers.environment,
        taskbarReset: drivers.taskbarReset,
      },
      drivers.updates.tracks(),
      drivers.planner,
      {
        onBusyChange: (processing, cancelling) => {
          if (ctx.isActive()) store.set({ processing, cancelling });
        },
        onProgress: (progressPercent) => {
          if (ctx.isActive()) store.set({ progressPercent });
        },
        onBatchStart: (trackIds) => {
          if (!ctx.isActive()) return;
          // The status bar speaks about the batch now, and afterwards about how it ended.
          drivers.imports.forgetFinished();
          store.set({ batchRun: { trackIds, startedAt: drivers.environment.now() } });
        },
        onTrackUpdate: (id, change) => drivers.updates.enqueue(id, change),
        onSessionError: (error) => {
          if (ctx.isActive()) ctx.notices.show(cannotStartProcessingText(error));
        },
        isCancelRequested: () => drivers.cancelRequested,
      },
      {
        enableNotifications: state.notificationsEnabled,
        concurrency: state.workerCount,
        outputs: {
          destinationDir: state.destinationDir,
          layout: state.destinationLayout,
          musicRoots: state.musicRoots,
        },
        replaceOutdated: state.replaceOutdated,
      },
    );
    return summary;
  } finally {
    if (ctx.isActive()) {
      const ended =
        summary === null
          ? 0
          : summary.successCount + summary.failureCount + summary.cancelledCount;
      if (summary !== null && ended > 0) {
        store.set({
          lastBatchCount: ended,
          batchResults: batchResults(drivers.updates.tracks(), summary.trackIds, state.targetLufs),
          batchResultsShown: true,
          recentActivity:
            summary.cancelledCount > 0
              ? LAST_BATCH_CANCELLED
              : summary.failureCount > 0
                ? LAST_BATCH_FAILED
                : LAST_BATCH_FINISHED,
        });
      }
      store.set({ batchStarting: false, batchRun: null });
      await drivers.saveSession();
    }
  }
}

/** Hides the results panel of the last batch, or shows it again (the status bar's "Last batch"). */
export function showBatchResults(ctx: AppContext, shown: boolean): void {
  const { batchResults: results } = ctx.store.get();
  ctx.store.set({ batchResultsShown: shown && results !== null });
}

/** The control deck's Cancel: stops taking tracks and cancels the running ones in the back end. */
export function cancelProcessing(ctx: AppContext): void {
  const state = ctx.store.get();
  if (!isBatchBusy(state)) return;
  ctx.drivers.cancelRequested = true;
  ctx.store.set({ cancelling: true });
  ctx.api.cancelProcessing().catch(logFailure("Could not cancel processing"));
}

// ---- Retry ----

/** Retries one "Failed" or "Cancelled" track (Audit screen). Refused while processing. */
export async function retryTrack(ctx: AppContext, trackId: string): Promise<void> {
  await retryIfRetryable(ctx, trackId);
  ctx.drivers.updates.flush();
}

async function retryIfRetryable(ctx: AppContext, trackId: string): Promise<boolean> {
  const { drivers } = ctx;
  if (!ctx.isActive() || isBatchBusy(ctx.store.get())) return false;
  const track = drivers.updates.tracks().find((t) => t.id === trackId);
  if (track === undefined || !isRetryable(track)) return false;
  await retryOneTrack({ api: ctx.api, planner: drivers.planner, updates: drivers.updates }, track);
  return true;
}

/** "Retry All Failed": every failed or cancelled track, one after another, then the notice. */
export async function retryAllFailed(ctx: AppContext): Promise<void> {
  if (!ctx.isActive() || isBatchBusy(ctx.store.get())) return;
  const ids = ctx.drivers.updates
    .tracks()
    .filter(isRetryable)
    .map((track) => track.id);
  let count = 0;
  for (const id of ids) {
    if (await retryIfRetryable(ctx, id)) count += 1;
  }
  if (!ctx.isActive()) return;
  ctx.drivers.updates.flush();
  ctx.notices.show(requeuedText(count));
}

// ---- The track list ----

/** Clears the library (after the view's confirmation). Refused while processing. */
export function clearLibrary(ctx: AppContext): void {
  if (isBatchBusy(ctx.store.get())) return;
  ctx.drivers.imports.cancel();
  ctx.api.cancelAnalysis().catch(logFailure("Could not cancel the analysis"));
  ctx.api.clearLibrarySession().catch(logFailure("Could not clear the library session"));
  ctx.drivers.updates.flush();
  ctx.store.set({
    tracks: [],
    selectedTrackId: null,
    waveformTrackId: null,
    recentActivity: LIBRARY_CLEARED,
  });
}

function removeTracksWhere(ctx: AppContext, doomed: (track: LibraryTrack) => boolean): void {
  ctx.drivers.updates.flush();
  ctx.store.set((state) => {
    const tracks = state.tracks.filter((track) => !doomed(track));
    if (tracks.length === state.tracks.length) return null;
    const kept = new Set(tracks.map((track) => track.id));
    const keep = (id: string | null) => (id !== null && kept.has(id) ? id : null);
    return {
      tracks,
      selectedTrackId: keep(state.selectedTrackId),
      waveformTrackId: keep(state.waveformTrackId),
    };
  });
}

/** Removes one track from the list and from the saved session. Refused while processing. */
export function removeTrack(ctx: AppContext, trackId: string): void {
  if (isBatchBusy(ctx.store.get())) return;
  removeTracksWhere(ctx, (track) => track.id === trackId);
  ctx.api.removeLibraryTrack(trackId).catch(logFailure("Could not remove the track"));
}

/** Checks or unchecks one track. Refused while processing. */
export function setTrackSelected(ctx: AppContext, trackId: string, selected: boolean): void {
  setAllSelected(ctx, [trackId], selected);
}

/** Checks or unchecks the given tracks, in one change. Refused while processing. */
export function setAllSelected(ctx: AppContext, ids: readonly string[], selected: boolean): void {
  if (isBatchBusy(ctx.store.get())) return;
  const wanted = new Set(ids);
  ctx.drivers.updates.flush();
  ctx.store.set((state) => {
    let changed = false;
    const tracks = state.tracks.map((track) => {
      if (track.selected === selected || !wanted.has(track.id)) return track;
      changed = true;
      return { ...track, selected };
    });
    return changed ? { tracks } : null;
  });
}

// ---- Music roots ----

/** "Add": the folder dialog; the folder becomes a saved root and is imported. */
export async function addRootFolder(ctx: AppContext): Promise<void> {
  if (isBatchBusy(ctx.store.get())) return;
  let folder: string | null;
  try {
    folder = await ctx.api.pickFolderDialog();
  } catch (error) {
    ctx.store.set({ recentActivity: `Could not add root folder: ${errorText(error)}` });
    return;
  }
  if (typeof folder !== "string" || folder.trim() === "" || !ctx.isActive()) return;
  addMusicRoots(ctx, [folder]);
  importPaths(ctx, [folder]);
}

/**
 * Forgets a saved root and removes its tracks from the library (allowed at
 * any time); a running import is cancelled first. A track belongs to the root
 * when its path, compared ignoring case and separator style, is the root
 * folder or lies inside it.
 */
export function removeRootFolder(ctx: AppContext, path: string): void {
  removeMusicRoot(ctx, path);
  if (ctx.drivers.imports.isBusy) cancelImport(ctx);
  const root = duplicateKey(stripTrailingSeparators(path));
  removeTracksWhere(ctx, (track) => {
    const key = duplicateKey(track.id);
    return key === root || key.startsWith(`${root}/`);
  });
  ctx.store.set({ recentActivity: removedRootText(lastPathComponent(path)) });
}

/**
 * Opens a folder in the file manager; the destination folder is created when
 * missing. A failure shows a notice.
 */
export async function openFolder(ctx: AppContext, path: string): Promise<void> {
  const isDestination = path.trim() !== "" && path.trim() === ctx.store.get().destinationDir;
  try {
    await ctx.api.openFolderInExplorer(path, isDestination ? true : undefined);
  } catch (error) {
    if (ctx.isActive()) ctx.notices.show(`Could not open folder: ${errorText(error)}`);
  }
}
