// Which track the waveform comparison dialog shows, if any. Both the
// inspector and the inline lane open it, and the lane pauses while it is
// open, so the one value lives here, one per page context, beside the global
// state rather than inside a view.

import { useEffect, useState } from "preact/hooks";
import type { AppContext } from "../../app/context";
import { createStore, type Store } from "../../state/store";
import { useApp } from "../appContext";

interface ComparisonState {
  /** The compared track's id; null while the dialog is closed. */
  trackId: string | null;
}

const stores = new WeakMap<AppContext, Store<ComparisonState>>();

export function comparisonStore(ctx: AppContext): Store<ComparisonState> {
  let store = stores.get(ctx);
  if (store === undefined) {
    store = createStore<ComparisonState>({ trackId: null });
    stores.set(ctx, store);
  }
  return store;
}

export function openComparison(ctx: AppContext, trackId: string): void {
  comparisonStore(ctx).set({ trackId });
}

export function closeComparison(ctx: AppContext): void {
  comparisonStore(ctx).set({ trackId: null });
}

/** The compared track's id, re-rendering when the dialog opens or closes. */
export function useComparisonTrackId(): string | null {
  const store = comparisonStore(useApp());
  const [trackId, setTrackId] = useState(store.get().trackId);
  useEffect(() => {
    setTrackId(store.get().trackId);
    return store.subscribe((state) => setTrackId(state.trackId));
  }, [store]);
  return trackId;
}
