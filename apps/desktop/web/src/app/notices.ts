// The notice: one short message bottom-right, for every screen (the mixer's
// included). A new notice replaces the current one and restarts the timer.

import type { AppStore } from "../state/appState";

export const NOTICE_DURATION_MS = 4000;

export interface Notices {
  /** Shows `text` for `durationMs` (the page's 4 s unless a screen asks otherwise). */
  show(text: string, durationMs?: number): void;
  dismiss(): void;
  /** Stops the timer; used when the page is torn down. */
  dispose(): void;
}

export function createNotices(store: AppStore, defaultDurationMs = NOTICE_DURATION_MS): Notices {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let nextId = 1;

  const clearTimer = () => {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
  };

  return {
    show(text, durationMs = defaultDurationMs) {
      clearTimer();
      const id = nextId++;
      store.set({ notice: { id, text } });
      timer = setTimeout(() => {
        timer = undefined;
        // Only the notice this timer belongs to is removed.
        store.set((state) => (state.notice?.id === id ? { notice: null } : null));
      }, durationMs);
    },
    dismiss() {
      clearTimer();
      store.set({ notice: null });
    },
    dispose: clearTimer,
  };
}
