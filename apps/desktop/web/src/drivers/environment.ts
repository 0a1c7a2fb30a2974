// What the drivers need from the page around them: the clock, whether the
// window is focused and visible, the next focus of the window, and a way to
// run work at the next frame. Tests substitute their own.

export interface PageEnvironment {
  /** Milliseconds since the Unix epoch. */
  now(): number;
  isWindowFocused(): boolean;
  isWindowVisible(): boolean;
  /** Calls `callback` once, the next time the window gains focus. Returns the cancel. */
  onNextWindowFocus(callback: () => void): () => void;
  /**
   * Calls `callback` once, soon: at the next animation frame, or after a short
   * timeout where frames do not run (a hidden or minimised window). Returns
   * the cancel.
   */
  scheduleFrame(callback: () => void): () => void;
}

/** Longest wait for a frame before the work runs anyway, in milliseconds. */
const FRAME_FALLBACK_MS = 50;

function scheduleFrame(callback: () => void): () => void {
  let done = false;
  let frame: number | undefined;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const stop = () => {
    done = true;
    if (frame !== undefined && typeof cancelAnimationFrame === "function") {
      cancelAnimationFrame(frame);
    }
    if (timer !== undefined) clearTimeout(timer);
  };
  const run = () => {
    if (done) return;
    stop();
    callback();
  };
  if (typeof requestAnimationFrame === "function") frame = requestAnimationFrame(run);
  timer = setTimeout(run, FRAME_FALLBACK_MS);
  return stop;
}

export function browserEnvironment(): PageEnvironment {
  return {
    now: () => Date.now(),
    isWindowFocused: () => typeof document !== "undefined" && document.hasFocus(),
    isWindowVisible: () =>
      typeof document !== "undefined" && document.visibilityState === "visible",
    onNextWindowFocus(callback) {
      if (typeof window === "undefined") return () => {};
      const listener = () => callback();
      window.addEventListener("focus", listener, { once: true });
      return () => window.removeEventListener("focus", listener);
    },
    scheduleFrame,
  };
}
