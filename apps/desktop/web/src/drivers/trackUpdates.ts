// Coalesced application of per-track results. Analysis, planning and
// processing answers arrive one by one, possibly thousands in a row; copying
// the whole track list (and re-rendering it) once per answer would make an
// import of a large library quadratic. Updates are queued by track id and
// applied together, once per frame, to the list as it is at that moment.

import type { LibraryTrack } from "../client/types";
import { trackIndex, updateTracks, type AppStore, type TrackChange } from "../state/appState";

export class TrackUpdater {
  private pending: [string, TrackChange][] = [];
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
    if (this.cancelScheduled === null) {
      this.cancelScheduled = this.scheduleFrame(() => {
        this.cancelScheduled = null;
        this.flush();
      });
    }
  }

  /** Applies every queued change now, in the order queued, as one state change. */
  flush(): void {
    if (this.cancelScheduled !== null) {
      this.cancelScheduled();
      this.cancelScheduled = null;
    }
    if (this.disposed || this.pending.length === 0) return;
    const batch = this.pending;
    this.pending = [];
    updateTracks(this.store, batch);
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
    this.cancelScheduled?.();
    this.cancelScheduled = null;
  }
}
