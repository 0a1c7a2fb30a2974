// The running batch's figures for the views that speak about it (the control
// deck's batch line and the status bar). They follow the track list, whose
// progress changes arrive at most once per frame.

import { useMemo } from "preact/hooks";
import { batchFigures, type BatchFigures } from "../../format/batchProgress";
import { useApp, useAppState } from "../appContext";

/** Null while no batch runs. */
export function useBatchFigures(): BatchFigures | null {
  const ctx = useApp();
  const processing = useAppState((s) => s.processing);
  const run = useAppState((s) => s.batchRun);
  const tracks = useAppState((s) => s.tracks);
  return useMemo(
    () =>
      processing && run !== null
        ? batchFigures(tracks, run, ctx.drivers.environment.now())
        : null,
    [processing, run, tracks, ctx],
  );
}
