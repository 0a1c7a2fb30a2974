// Keeps the batch's figures before Process (how many tracks reach the target,
// fall short, are turned down; the common level and what holds it down) in
// step with the plans of the tracks a batch would process. The back end
// computes them (summarize_batch_level); this driver only decides when to
// ask: once the plans have settled (no re-plan, no import, no batch), with at
// most one request out at a time, and again when the plans changed meanwhile.

import type { Api } from "../client/commands";
import { errorText } from "../client/transport";
import type { BatchLevelItem, LibraryTrack } from "../client/types";
import type { AppState, AppStore } from "../state/appState";
import { isProcessable } from "./planning";

/** The tracks a batch would process now, with their plans, in list order. */
export function batchLevelItems(tracks: readonly LibraryTrack[], revision: number): BatchLevelItem[] {
  const items: BatchLevelItem[] = [];
  for (const track of tracks) {
    if (isProcessable(track, revision)) items.push({ id: track.id, plan: track.plan! });
  }
  return items;
}

type WatchedState = Pick<
  AppState,
  "tracks" | "settingsRevision" | "planning" | "processing" | "batchStarting" | "importStatus"
>;

/** The plans are settled: nothing re-plans, imports or processes. */
function settled(state: WatchedState): boolean {
  return (
    state.planning === 0 && !state.processing && !state.batchStarting && !state.importStatus.busy
  );
}

function samePlans(a: readonly BatchLevelItem[], b: readonly BatchLevelItem[]): boolean {
  return a.length === b.length && a.every((item, i) => item.id === b[i]!.id && item.plan === b[i]!.plan);
}

export class BatchLevelWatcher {
  /** The plans of the last request sent (or of the figures shown). */
  private asked: BatchLevelItem[] | null = null;
  private inFlight = false;
  private lookQueued = false;
  private disposed = false;
  private readonly stop: () => void;

  constructor(
    private readonly api: Pick<Api, "summarizeBatchLevel">,
    private readonly store: AppStore,
  ) {
    this.stop = store.subscribe((state, previous) => {
      if (
        state.tracks !== previous.tracks ||
        state.settingsRevision !== previous.settingsRevision ||
        settled(state) !== settled(previous)
      ) {
        this.queueLook();
      }
    });
    this.queueLook();
  }

  /**
   * Looks once the current task's changes are all made: a settings change
   * drops the plans and starts the re-plan in two steps, and the state between
   * them is not settled.
   */
  private queueLook(): void {
    if (this.lookQueued) return;
    this.lookQueued = true;
    queueMicrotask(() => {
      this.lookQueued = false;
      this.look();
    });
  }

  /** Asks for the figures when the plans settled and differ from those last asked about. */
  private look(): void {
    if (this.disposed || this.inFlight) return;
    const state = this.store.get();
    if (!settled(state)) return;
    const revision = state.settingsRevision;
    const items = batchLevelItems(state.tracks, revision);
    if (this.asked !== null && samePlans(items, this.asked)) return;
    this.asked = items;
    if (items.length === 0) {
      this.store.set({ batchLevel: null });
      return;
    }
    this.inFlight = true;
    this.api
      .summarizeBatchLevel(items)
      .then(
        (summary) => {
          if (this.disposed) return;
          // Figures of plans that changed meanwhile are not shown; the next request follows.
          const now = this.store.get();
          if (samePlans(batchLevelItems(now.tracks, now.settingsRevision), items)) {
            this.store.set({ batchLevel: { revision, summary } });
          }
        },
        (error: unknown) => {
          console.error("Could not summarize the batch:", errorText(error));
          if (!this.disposed) this.store.set({ batchLevel: null });
        },
      )
      .finally(() => {
        this.inFlight = false;
        // The plans may have changed while the answer was on its way.
        this.queueLook();
      });
  }

  dispose(): void {
    this.disposed = true;
    this.stop();
  }
}
