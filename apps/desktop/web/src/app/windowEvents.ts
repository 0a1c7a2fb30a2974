// Events the shell pushes to the page: the delayed-shutdown notices and the
// window's native drag and drop.

import { listen, listenWindow } from "../client/bridge";
import { EVENTS } from "../client/events";
import { isBatchBusy } from "../state/appState";
import type { AppContext } from "./context";
import { importPaths } from "./importPaths";

/**
 * "shutdown-delayed" sets the waiting-worker count (the banner), and
 * "shutdown-complete" clears it. Both are heard application-wide and on this
 * window, since the back end may send them either way (or both ways; the
 * handlers are idempotent). Returns the unsubscribe.
 */
export function subscribeShutdownEvents(ctx: AppContext): () => void {
  const onDelayed = (payload: unknown) => {
    if (typeof payload !== "number" || !Number.isFinite(payload) || payload < 0) {
      console.warn('Ignoring "shutdown-delayed" with payload', payload);
      return;
    }
    ctx.store.set({ shutdownWaitingCount: Math.floor(payload) });
  };
  const onComplete = () => ctx.store.set({ shutdownWaitingCount: null });
  const unsubscribers = [
    listen(EVENTS.shutdownDelayed, onDelayed),
    listenWindow(EVENTS.shutdownDelayed, onDelayed),
    listen(EVENTS.shutdownComplete, onComplete),
    listenWindow(EVENTS.shutdownComplete, onComplete),
  ];
  return () => unsubscribers.forEach((unsubscribe) => unsubscribe());
}

function droppedPaths(payload: unknown): string[] {
  if (typeof payload !== "object" || payload === null) return [];
  const paths = (payload as { paths?: unknown }).paths;
  if (!Array.isArray(paths)) return [];
  return paths.filter((path): path is string => typeof path === "string" && path !== "");
}

/**
 * Native drag and drop anywhere on the window: hovering raises `dragActive`
 * (the highlight), leaving or dropping lowers it, and a drop imports its paths
 * unless processing runs or a batch is starting. Returns the unsubscribe.
 */
export function subscribeDragAndDrop(ctx: AppContext): () => void {
  const unsubscribers = [
    listenWindow(EVENTS.dragOver, () => ctx.store.set({ dragActive: true })),
    listenWindow(EVENTS.dragLeave, () => ctx.store.set({ dragActive: false })),
    listenWindow(EVENTS.dragDrop, (payload: unknown) => {
      ctx.store.set({ dragActive: false });
      if (isBatchBusy(ctx.store.get())) return;
      importPaths(ctx, droppedPaths(payload));
    }),
  ];
  return () => unsubscribers.forEach((unsubscribe) => unsubscribe());
}
