// The import of one request: discover the files with progress, remember the
// folders, add the new tracks (skipping ones already loaded), plan the ones
// with a cached measurement at once and measure the others with a bounded
// number of analyses at a time.

import type { Api } from "../client/commands";
import { createChannel } from "../client/bridge";
import { errorText } from "../client/transport";
import type {
  DiscoveredBatch,
  ImportProgress,
  LibraryTrack,
  ProbeFailure,
  SourceFile,
} from "../client/types";
import type { Notices } from "../app/notices";
import type { AppState, AppStore } from "../state/appState";
import type { KeyValueStorage } from "../storage/preferences";
import type { ImportCallbacks, ImportOutcome } from "./importQueue";
import { applyPlanFields, type PlanningCoordinator } from "./planning";
import { forEachBounded, runWorkers } from "./pool";
import { addMusicRoots } from "./roots";
import { ANALYSIS_CANCELLED, skippedText } from "./texts";
import type { TrackUpdater } from "./trackUpdates";
import {
  duplicateKey,
  failAsSilent,
  isSilentOrInsufficient,
  patchTrack,
  placeholderSource,
  rootFolderFor,
} from "./tracks";

/** Plans requested at once when many tracks are planned together. */
export const PLAN_CONCURRENCY = 16;

export interface ImportHost {
  api: Pick<
    Api,
    "resetCancelAnalysisFlag" | "discoverFilesStream" | "analyzeTrack" | "generateProcessingPlan"
  >;
  store: AppStore;
  storage: KeyValueStorage | null;
  notices: Notices;
  planner: PlanningCoordinator;
  updates: TrackUpdater;
  /** False once the page was torn down. */
  isActive(): boolean;
}

const NOTHING: ImportOutcome = { ready: 0, failed: 0, skipped: 0, empty: true };

function asList<T>(value: unknown): T[] {
  return Array.isArray(value) ? (value as T[]) : [];
}

/** Number of analyses run at once for a worker count: at least 1. */
export function analysisWorkerCount(workerCount: number): number {
  const count = Number.isFinite(workerCount) ? Math.floor(workerCount) : 1;
  return Math.max(1, count);
}

/**
 * Measures one track and plans it with the current settings (again while the
 * answer is stale). Results go to the track as it is when they arrive.
 * Returns whether the track ended ready.
 */
export async function measureTrack(
  host: ImportHost,
  track: LibraryTrack,
  signal: AbortSignal | null,
): Promise<boolean> {
  const { updates } = host;
  updates.enqueue(track.id, (t) => patchTrack(t, { stage: "Analyzing", importStep: "analysis" }));
  try {
    const analysis = await host.api.analyzeTrack(track.source.path);
    if (isSilentOrInsufficient(analysis)) {
      updates.enqueue(track.id, (t) => failAsSilent(t, analysis));
      return false;
    }
    updates.enqueue(track.id, (t) => patchTrack(t, { analysis, importStep: "planning" }));
    const planned = await host.planner.planWithCurrentSettings(patchTrack(track, { analysis }));
    updates.enqueue(track.id, (t) =>
      patchTrack(applyPlanFields(t, planned), { importStep: undefined }),
    );
    return planned.stage === "Ready";
  } catch (error) {
    // An analysis stopped by the import's cancel ends as cancelled, not failed.
    const cancelled = signal?.aborted === true;
    const text = cancelled ? ANALYSIS_CANCELLED : errorText(error);
    updates.enqueue(track.id, (t) =>
      patchTrack(t, {
        stage: cancelled ? "Cancelled" : "Failed",
        error: text,
        importStep: undefined,
      }),
    );
    return false;
  }
}

/** A track's record; one chosen from a DJ program's playlist keeps where it came from. */
function trackFromSource(source: SourceFile, djSources: AppState["djSources"]): LibraryTrack {
  const cached = source.cachedAnalysis;
  const track: LibraryTrack =
    cached !== null && cached !== undefined && typeof cached === "object"
      ? { id: source.path, source, analysis: cached, stage: "Ready", selected: true }
      : { id: source.path, source, stage: "Queued", selected: true };
  const djSource = djSources[source.path];
  if (djSource !== undefined) track.djSource = djSource;
  return track;
}

function trackFromFailure(failure: ProbeFailure): LibraryTrack {
  return {
    id: failure.path,
    source: placeholderSource(failure),
    stage: "Failed",
    error: failure.error,
    selected: false,
  };
}

/** Adds every requested folder (or the folder of a requested audio file) to the saved roots. */
function rememberRoots(host: ImportHost, paths: readonly string[]): void {
  const folders = paths.map(rootFolderFor).filter((folder): folder is string => folder !== null);
  addMusicRoots(host, folders);
}

/** Runs one import request; see ImportQueue for how the callbacks are used. */
export async function runImport(
  host: ImportHost,
  paths: readonly string[],
  requestId: string,
  callbacks: ImportCallbacks,
): Promise<ImportOutcome> {
  const { api, store, updates } = host;
  const signal = callbacks.signal;
  const stopped = () => !host.isActive() || signal.aborted;

  try {
    await api.resetCancelAnalysisFlag();
  } catch {
    // Renewing the flag never fails in the back end; a transport hiccup changes nothing here.
  }
  if (stopped()) return NOTHING;

  // Messages are checked by the queue before anything believes them.
  const channel = createChannel<ImportProgress>((message) => callbacks.reading(message));
  let batch: DiscoveredBatch;
  try {
    batch = await api.discoverFilesStream({
      paths: [...paths],
      recursive: true,
      requestId,
      onProgress: channel.ref,
    });
  } finally {
    channel.dispose();
  }
  if (stopped()) return NOTHING;

  rememberRoots(host, paths);

  const succeeded = asList<SourceFile>(batch?.succeeded);
  const failures = asList<ProbeFailure>(batch?.failures);
  const known = new Set(updates.tracks().map((track) => duplicateKey(track.id)));
  const fresh: LibraryTrack[] = [];
  const add = (track: LibraryTrack) => {
    const key = duplicateKey(track.id);
    if (known.has(key)) return;
    known.add(key);
    fresh.push(track);
  };
  const djSources = store.get().djSources;
  // A track already in the library, chosen again from a DJ program's playlist, learns where it
  // came from, so that its copy's export carries its cues.
  for (const existing of updates.tracks()) {
    const djSource = djSources[existing.source.path];
    if (djSource !== undefined && existing.djSource !== djSource) {
      updates.enqueue(existing.id, (t) => ({ ...t, djSource }));
    }
  }
  succeeded.forEach((source) => add(trackFromSource(source, djSources)));
  failures.forEach((failure) => add(trackFromFailure(failure)));

  const skipped = succeeded.length + failures.length - fresh.length;
  if (skipped > 0) {
    const text = skippedText(skipped);
    store.set({ recentActivity: text });
    host.notices.show(text);
  }
  if (fresh.length === 0) return { ready: 0, failed: 0, skipped, empty: skipped === 0 };

  // Tracks with a cached measurement are planned before they are shown.
  const withCache = fresh.filter((track) => track.analysis !== undefined);
  const planned = new Map<string, LibraryTrack>();
  await forEachBounded(withCache, PLAN_CONCURRENCY, async (track) => {
    planned.set(track.id, await host.planner.planWithCurrentSettings(track));
  });
  // Cancelled (or the library cleared) meanwhile: nothing is added.
  if (stopped()) return { ready: 0, failed: 0, skipped, empty: false };

  const newTracks = fresh.map((track) => planned.get(track.id) ?? track);
  updates.flush();
  store.set((state) => {
    const present = new Set(state.tracks.map((track) => duplicateKey(track.id)));
    const added = newTracks.filter((track) => !present.has(duplicateKey(track.id)));
    return added.length === 0 ? null : { tracks: [...state.tracks, ...added] };
  });

  const toMeasure = newTracks.filter((track) => track.stage === "Queued");
  if (toMeasure.length > 0) {
    callbacks.analyzing(toMeasure.length);
    let next = 0;
    await runWorkers(analysisWorkerCount(store.get().workerCount), async () => {
      while (!stopped() && next < toMeasure.length) {
        const track = toMeasure[next]!;
        next += 1;
        // Removed from the library meanwhile: nothing to measure.
        if (!updates.has(track.id)) continue;
        const ok = await measureTrack(host, track, signal);
        if (!signal.aborted) callbacks.settled(track.id, ok);
      }
    });
  }

  if (!host.isActive()) return { ready: 0, failed: 0, skipped, empty: false };
  if (signal.aborted) {
    for (const track of toMeasure) {
      updates.enqueue(track.id, (t) =>
        t.stage === "Analyzing" || t.stage === "Queued"
          ? patchTrack(t, { stage: "Cancelled", error: ANALYSIS_CANCELLED, importStep: undefined })
          : t,
      );
    }
  }

  const ids = new Set(newTracks.map((track) => track.id));
  let ready = 0;
  let failed = 0;
  for (const track of updates.tracks()) {
    if (!ids.has(track.id)) continue;
    if (track.stage === "Ready") ready += 1;
    else if (track.stage === "Failed") failed += 1;
  }
  return { ready, failed, skipped, empty: false };
}
