// The page's drivers, put together once per page: the track updater, the
// planning coordinator, the import queue and the batch's cancel request and
// taskbar state. Settings changes and the re-plan they start live here too.

import type { Api } from "../client/commands";
import type { ShellServices } from "../client/shell";
import type { LibraryTrack } from "../client/types";
import type { Notices } from "../app/notices";
import type { SessionSaver } from "../app/session";
import { isBatchBusy, type AppStore } from "../state/appState";
import type { KeyValueStorage } from "../storage/preferences";
import { TaskbarErrorReset } from "./batch";
import { BatchLevelWatcher } from "./batchLevel";
import { browserEnvironment, type PageEnvironment } from "./environment";
import { runImport, PLAN_CONCURRENCY, type ImportHost } from "./import";
import { ImportQueue, isProgressOnly } from "./importQueue";
import {
  applyPlanFields,
  pickPlanningValues,
  PLANNING_KEYS,
  PlanningCoordinator,
  type PlanningSettings,
  type PlanningValues,
} from "./planning";
import { forEachBounded } from "./pool";
import { TrackUpdater } from "./trackUpdates";
import { hasUsableAnalysis, patchTrack } from "./tracks";

/** What the drivers use of the page's context. */
export interface DriverHost {
  store: AppStore;
  api: Api;
  shell: ShellServices;
  storage: KeyValueStorage | null;
  notices: Notices;
}

export interface LibraryDriversOptions {
  environment?: Partial<PageEnvironment>;
  /** False once the page was torn down. */
  isActive(): boolean;
}

export class LibraryDrivers {
  readonly environment: PageEnvironment;
  readonly updates: TrackUpdater;
  readonly planner: PlanningCoordinator;
  readonly imports: ImportQueue;
  readonly taskbarReset: TaskbarErrorReset;
  readonly batchLevel: BatchLevelWatcher;
  readonly importHost: ImportHost;
  /** The user asked to cancel the running batch. */
  cancelRequested = false;
  private sessionSaver: SessionSaver | null = null;
  private disposed = false;
  private readonly stopWatchingSettings: () => void;
  private settingsSyncQueued = false;

  constructor(
    private readonly host: DriverHost,
    private readonly options: LibraryDriversOptions,
  ) {
    this.environment = { ...browserEnvironment(), ...options.environment };
    const { store, api } = host;
    this.updates = new TrackUpdater(store, (callback) => this.environment.scheduleFrame(callback));
    this.planner = new PlanningCoordinator(api, pickPlanningValues(store.get()));
    store.set({ settingsRevision: this.planner.revision });
    this.importHost = {
      api,
      store,
      storage: host.storage,
      notices: host.notices,
      planner: this.planner,
      updates: this.updates,
      isActive: () => this.isActive(),
    };
    let lastStatus = store.get().importStatus;
    this.imports = new ImportQueue(
      (paths, requestId, callbacks) => runImport(this.importHost, paths, requestId, callbacks),
      (importStatus) => {
        if (!this.isActive()) return;
        // Counts that move with every answer are drawn once per frame, with the tracks'
        // results; a new phase, request or error is written at once.
        if (isProgressOnly(lastStatus, importStatus)) {
          this.updates.setLater({ importStatus });
        } else {
          this.updates.dropLater("importStatus");
          store.set({ importStatus });
        }
        lastStatus = importStatus;
      },
    );
    this.taskbarReset = new TaskbarErrorReset(api, this.environment);
    this.batchLevel = new BatchLevelWatcher(api, store);
    this.stopWatchingSettings = store.subscribe(() => this.watchSettings());
  }

  /** Planning values in the state that differ from the coordinator's. */
  private unsyncedValues(): Partial<PlanningValues> | null {
    const state = this.host.store.get();
    const settings = this.planner.getSettings();
    const differing: Record<string, unknown> = {};
    for (const key of PLANNING_KEYS) {
      if (!Object.is(state[key], settings[key])) differing[key] = state[key];
    }
    return Object.keys(differing).length > 0 ? (differing as Partial<PlanningValues>) : null;
  }

  /**
   * Settings changes are meant to come through `changePlanningSettings`,
   * which updates state and coordinator together. A planning value written to
   * the state some other way would leave plans for settings nobody sees; it is
   * taken up as a settings change (once the current change has reached every
   * listener).
   */
  private watchSettings(): void {
    // Not while a batch runs; the end of the batch is a change that looks again.
    if (this.settingsSyncQueued || isBatchBusy(this.host.store.get())) return;
    if (this.unsyncedValues() === null) return;
    this.settingsSyncQueued = true;
    queueMicrotask(() => {
      this.settingsSyncQueued = false;
      if (!this.isActive()) return;
      const values = this.unsyncedValues();
      if (values !== null) this.changePlanningSettings(values);
    });
  }

  isActive(): boolean {
    return !this.disposed && this.options.isActive();
  }

  /** The saver that owns session saving (set by the running page); returns the detach. */
  attachSessionSaver(saver: SessionSaver): () => void {
    this.sessionSaver = saver;
    return () => {
      if (this.sessionSaver === saver) this.sessionSaver = null;
    };
  }

  /** Saves the track list now, with every queued result applied. */
  async saveSession(): Promise<void> {
    this.updates.flush();
    await this.sessionSaver?.saveNow();
  }

  /**
   * A change of the planning settings (already validated): stores the values,
   * raises the revision, sends stale tracks back to "Queued" and re-plans in
   * the background. Returns the new settings.
   */
  changePlanningSettings(changes: Partial<PlanningValues>): PlanningSettings {
    const values = pickPlanningValues(changes);
    const snapshot = this.planner.updateSettings(values);
    const tracks = this.planner.invalidateStaleTracks(this.updates.tracks());
    this.host.store.set({ ...values, settingsRevision: snapshot.revision, tracks });
    void this.replan(snapshot);
    return snapshot;
  }

  /**
   * A restored library session comes from an earlier run of the page: its
   * plan revisions mean nothing now and its plans may be for other settings,
   * and no import or batch of this page will finish its interrupted tracks.
   * Interrupted tracks become "Cancelled" (so they can be retried) and every
   * measured track is planned again for the current settings.
   */
  reviseRestoredTracks(): void {
    if (!this.isActive()) return;
    const { store } = this.host;
    store.set((state) => {
      let next: LibraryTrack[] | null = null;
      state.tracks.forEach((track, position) => {
        const interrupted =
          track.stage === "Processing" ||
          ((track.stage === "Analyzing" || track.stage === "Queued") && !hasUsableAnalysis(track));
        if (!interrupted && track.importStep === undefined) return;
        next ??= state.tracks.slice();
        next[position] = patchTrack(track, {
          stage: interrupted ? "Cancelled" : track.stage,
          importStep: undefined,
        });
      });
      return next === null ? null : { tracks: next };
    });
    this.changePlanningSettings({});
  }

  /**
   * Plans every measured track that is not being processed (completed ones
   * included, keeping their stage) with `snapshot`; answers for older
   * settings are dropped, since the newer change plans the track again.
   */
  private async replan(snapshot: PlanningSettings): Promise<void> {
    const { store } = this.host;
    const candidates = this.updates
      .tracks()
      .filter((track) => hasUsableAnalysis(track) && track.stage !== "Processing");
    if (candidates.length === 0) return;
    store.set((state) => ({ planning: state.planning + 1 }));
    try {
      await forEachBounded(candidates, PLAN_CONCURRENCY, async (track) => {
        if (!this.isActive() || this.planner.revision !== snapshot.revision) return;
        const result = await this.planner.planTrack(track, snapshot);
        if (result.isStale) return;
        this.updates.enqueue(track.id, (current) =>
          current.stage === "Processing"
            ? current
            : applyPlanFields(current, result.updatedTrack, { keepCompletedStage: true }),
        );
      });
    } catch (error) {
      console.error("Re-planning failed:", error);
    } finally {
      if (this.isActive()) {
        this.updates.flush();
        store.set((state) => ({ planning: Math.max(0, state.planning - 1) }));
      }
    }
  }

  /** The page is torn down: the import stops and no result is applied any more. */
  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    this.stopWatchingSettings();
    this.imports.dispose();
    this.batchLevel.dispose();
    this.updates.dispose();
    this.taskbarReset.disarm();
    this.sessionSaver = null;
  }
}
