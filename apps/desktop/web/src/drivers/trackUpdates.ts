// Coalesced application of per-track results. Analysis, planning and
// processing answers arrive one by one, possibly thousands in a row; copying
// the whole track list (and re-rendering it) once per answer would make an
// import of a large library quadratic. Updates are queued by track id and
// applied together, once per frame, to the list as it is at that moment.
// Other values that change with every answer (the import's counts) can ride
// along: they are written in the same task as that frame's track results, so
// the page draws them together.

import type { LibraryTrack } from "../client/types";
import {
  trackIndex,
  updateTracks,
  type AppState,
  type AppStore,
  type TrackChange,
} from "../state/appState";

export class TrackUpdater {
  private pending: [string, TrackChange][] = [];
  private pendingState: Partial<AppState> = {};
  private cancelScheduled: (() => void) | null = null;
  private disposed = false;

  constructor(
    private readonly store: AppStore,
    private readonly scheduleFrame: (callback: () => void) => () => void,
  ) {}

  /**
   * Queues a change of one track. It runs at the next flush against the track
   * as it is then; a track removed before that is left alone.
   */
  enqueue(id: string, change: TrackChange): void {
    if (this.disposed) return;
    this.pending.push([id, change]);
    this.schedule();
  }

  /**
   * Queues values of the state to be written at the next flush, the last value of each key
   * winning. A key written directly meanwhile must be dropped from here (`dropLater`), or the
   * flush would bring back the older value.
   */
  setLater(values: Partial<AppState>): void {
    if (this.disposed) return;
    this.pendingState = { ...this.pendingState, ...values };
    this.schedule();
  }

  /** Forgets a value queued by `setLater`. */
  dropLater(key: keyof AppState): void {
    if (!(key in this.pendingState)) return;
    const { [key]: _dropped, ...rest } = this.pendingState;
    this.pendingState = rest;
  }

  /**
   * Applies every queued change now: the values of `setLater` and the track changes, in the
   * order queued. The page draws them together.
   */
  flush(): void {
    if (this.cancelScheduled !== null) {
      this.cancelScheduled();
      this.cancelScheduled = null;
    }
    if (this.disposed) return;
    const values = this.pendingState;
    this.pendingState = {};
    if (Object.keys(values).length > 0) this.store.set(values);
    if (this.pending.length === 0) return;
    const batch = this.pending;
    this.pending = [];
    updateTracks(this.store, batch);
  }

  private schedule(): void {
    if (this.cancelScheduled !== null) return;
    this.cancelScheduled = this.scheduleFrame(() => {
      this.cancelScheduled = null;
      this.flush();
    });
  }

  /** The track list with every queued change applied. */
  tracks(): readonly LibraryTrack[] {
    this.flush();
    return this.store.get().tracks;
  }

  /** Whether the list holds a track with this id (queued changes never add or remove tracks). */
  has(id: string): boolean {
    return trackIndex(this.store.get().tracks).has(id);
  }

  /** Drops queued changes; later ones are ignored. */
  dispose(): void {
    this.disposed = true;
    this.pending = [];
    this.pendingState = {};
    this.cancelScheduled?.();
    this.cancelScheduled = null;
  }
}
