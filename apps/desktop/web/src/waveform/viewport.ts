// The comparison dialog's time window: zoom z ∈ {1, 2, 4, 8} and pan p ∈ [0, 1]
// over the longer of the two files, and how keys, wheel and drags change them.
// Pan is a fraction of the pannable range (the part of the track that lies
// outside the window), so it keeps its meaning across zoom changes.

export const ZOOM_LEVELS = [1, 2, 4, 8] as const;
export type Zoom = (typeof ZOOM_LEVELS)[number];

export const MIN_ZOOM: Zoom = 1;
export const MAX_ZOOM: Zoom = 8;

/** Shortest timeline the window is computed over, seconds (keeps widths positive). */
export const MIN_TIMELINE_SECONDS = 0.001;

/** Pan change of the "Earlier" and "Later" buttons. */
export const BUTTON_PAN_STEP = 0.2;
/** Pan change of the Arrow Left / Right keys. */
export const KEY_PAN_STEP = 0.1;
/** Horizontal wheel movement (pixels) per unit of pan. */
export const WHEEL_PAN_DIVISOR = 1000;

export interface Viewport {
  zoom: Zoom;
  pan: number;
}

export const INITIAL_VIEWPORT: Viewport = { zoom: 1, pan: 0 };

export interface TimeWindow {
  start: number;
  end: number;
}

/** D = max(source duration, output duration, 0.001) seconds; missing durations count as 0. */
export function timelineDuration(...durations: readonly (number | null | undefined)[]): number {
  let longest = MIN_TIMELINE_SECONDS;
  for (const duration of durations) {
    if (typeof duration === "number" && Number.isFinite(duration) && duration > longest) longest = duration;
  }
  return longest;
}

export function clampPan(pan: number): number {
  if (Number.isNaN(pan)) return 0;
  return Math.min(1, Math.max(0, pan));
}

/** Width D / z starting at p × (D − D / z). */
export function comparisonWindow(duration: number, viewport: Viewport): TimeWindow {
  const width = duration / viewport.zoom;
  const start = clampPan(viewport.pan) * (duration - width);
  return { start, end: start + width };
}

export function zoomIn(zoom: Zoom): Zoom {
  return Math.min(MAX_ZOOM, zoom * 2) as Zoom;
}

export function zoomOut(zoom: Zoom): Zoom {
  return Math.max(MIN_ZOOM, zoom / 2) as Zoom;
}

export function panBy(viewport: Viewport, delta: number): Viewport {
  const pan = clampPan(viewport.pan + delta);
  return pan === viewport.pan ? viewport : { ...viewport, pan };
}

/** "Earlier" is offered at zoom above 1 while the window is not at the start. */
export function canPanEarlier(viewport: Viewport): boolean {
  return viewport.zoom > 1 && viewport.pan > 0;
}

/** "Later" is offered at zoom above 1 while the window is not at the end. */
export function canPanLater(viewport: Viewport): boolean {
  return viewport.zoom > 1 && viewport.pan < 1;
}

/** A drag of `deltaPx` over a plot `plotWidthPx` wide moves the pan by −delta / width. */
export function panAfterDrag(viewport: Viewport, deltaPx: number, plotWidthPx: number): Viewport {
  if (!(plotWidthPx > 0) || !Number.isFinite(deltaPx)) return viewport;
  return panBy(viewport, -deltaPx / plotWidthPx);
}

export type ViewportKeyAction = { kind: "close" } | { kind: "viewport"; viewport: Viewport };

/**
 * The dialog's keys: Escape closes; Arrow Left / Right pan by 0.1; "+" or "="
 * zoom in; "-" zooms out. Null for every other key (Tab included: the dialog
 * handles focus itself).
 */
export function viewportKeyAction(key: string, viewport: Viewport): ViewportKeyAction | null {
  switch (key) {
    case "Escape":
      return { kind: "close" };
    case "ArrowLeft":
      return { kind: "viewport", viewport: panBy(viewport, -KEY_PAN_STEP) };
    case "ArrowRight":
      return { kind: "viewport", viewport: panBy(viewport, KEY_PAN_STEP) };
    case "+":
    case "=":
      return { kind: "viewport", viewport: { ...viewport, zoom: zoomIn(viewport.zoom) } };
    case "-":
      return { kind: "viewport", viewport: { ...viewport, zoom: zoomOut(viewport.zoom) } };
    default:
      return null;
  }
}

export interface WheelInput {
  deltaX: number;
  deltaY: number;
  ctrlKey: boolean;
  metaKey: boolean;
}

/**
 * The viewport after a wheel movement, or null when the wheel is not for the
 * dialog (the page may scroll then). With Ctrl or Cmd: wheel up zooms in,
 * down zooms out. Without: at zoom above 1, horizontal movement pans by
 * movement / 1000.
 */
export function viewportAfterWheel(input: WheelInput, viewport: Viewport): Viewport | null {
  if (input.ctrlKey || input.metaKey) {
    if (input.deltaY < 0) return { ...viewport, zoom: zoomIn(viewport.zoom) };
    if (input.deltaY > 0) return { ...viewport, zoom: zoomOut(viewport.zoom) };
    return null;
  }
  if (viewport.zoom > 1 && input.deltaX !== 0 && Number.isFinite(input.deltaX)) {
    return panBy(viewport, input.deltaX / WHEEL_PAN_DIVISOR);
  }
  return null;
}
