// Painting a waveform onto a 2D canvas from the layout of geometry.ts, the
// backing-store size for the device pixel ratio, and the coalescing of redraw
// requests to at most one per animation frame. Runs on the page's script
// thread; a canvas without a 2D context (as in tests) is left untouched.

import type { Envelope } from "../client/types";
import {
  amplitudeGrid,
  CEILING_DASH,
  ceilingLineYs,
  CURSOR_WIDTH_PX,
  envelopePolygon,
  highlightMarks,
  tickLabelAlign,
  timeToX,
  valueToY,
  WAVEFORM_COLORS,
  type WaveformLayout,
} from "./geometry";
import { tickStep, tickTimes, timeLabel } from "./time";
import type { TimeWindow } from "./viewport";

export interface WaveformPicture {
  envelope: Envelope;
  /** Fill and stroke of the envelope. */
  color: string;
  window: TimeWindow;
  /** Linear value drawn at the lane's top edge (less its inset). */
  scale: number;
  /** Linear ceiling amplitude, or null for no ceiling reference. */
  ceiling: number | null;
  /** Seconds, or null for no cursor. */
  cursor: number | null;
}

/** The page's monospace face (see --font-mono in the theme). */
const FONT_FAMILY = "monospace";

/** The 2D drawing calls used here; a recording fake can stand in for tests. */
export type Painter = Pick<
  CanvasRenderingContext2D,
  | "beginPath"
  | "closePath"
  | "moveTo"
  | "lineTo"
  | "stroke"
  | "fill"
  | "fillRect"
  | "fillText"
  | "setLineDash"
  | "save"
  | "restore"
  | "rect"
  | "clip"
> & {
  fillStyle: CanvasRenderingContext2D["fillStyle"];
  strokeStyle: CanvasRenderingContext2D["strokeStyle"];
  lineWidth: number;
  font: string;
  textAlign: CanvasTextAlign;
  textBaseline: CanvasTextBaseline;
  globalAlpha: number;
};

function line(g: Painter, x0: number, y0: number, x1: number, y1: number): void {
  g.beginPath();
  g.moveTo(x0, y0);
  g.lineTo(x1, y1);
  g.stroke();
}

/** Paints one picture over the whole layout, in CSS pixels. */
export function drawWaveform(g: Painter, layout: WaveformLayout, picture: WaveformPicture): void {
  const { plot } = layout;
  const { envelope, window, scale } = picture;

  g.fillStyle = WAVEFORM_COLORS.background;
  g.fillRect(0, 0, layout.width, layout.height);
  if (plot.width <= 0 || plot.height <= 0) return;

  g.font = `${layout.fontPx}px ${FONT_FAMILY}`;
  g.lineWidth = 1;
  g.setLineDash([]);

  // Time ruler and vertical grid.
  const step = tickStep(window.end - window.start, plot.width);
  g.textBaseline = "middle";
  for (const time of tickTimes(window.start, window.end, step)) {
    const x = timeToX(plot, window, time);
    g.strokeStyle = WAVEFORM_COLORS.grid;
    line(g, x, plot.top - 4, x, plot.top + plot.height);
    g.fillStyle = WAVEFORM_COLORS.text;
    g.textAlign = tickLabelAlign(plot, x);
    g.fillText(timeLabel(time), x, (plot.top - 4) / 2);
  }

  layout.lanes.forEach((lane, channel) => {
    g.save();
    g.beginPath();
    g.rect(0, lane.top, layout.width, lane.height);
    g.clip();

    // Amplitude grid and its labels on the axis.
    g.textAlign = "right";
    for (const gridLine of amplitudeGrid(scale, layout.compact)) {
      const y = valueToY(lane, gridLine.value, scale);
      g.strokeStyle = WAVEFORM_COLORS.grid;
      line(g, plot.left, y, plot.left + plot.width, y);
      g.fillStyle = WAVEFORM_COLORS.text;
      g.fillText(gridLine.label, plot.left - 4, y);
    }
    g.textAlign = "left";
    g.fillText(lane.label, 4, lane.top + layout.fontPx);

    const placement = { envelope, channel, window, plot, lane, scale };
    const polygon = envelopePolygon(placement);
    if (polygon.length > 0) {
      g.beginPath();
      g.moveTo(polygon[0]![0], polygon[0]![1]);
      for (let i = 1; i < polygon.length; i += 1) g.lineTo(polygon[i]![0], polygon[i]![1]);
      g.closePath();
      g.fillStyle = picture.color;
      g.globalAlpha = 0.45;
      g.fill();
      g.globalAlpha = 1;
      g.strokeStyle = picture.color;
      g.stroke();
    }

    if (picture.ceiling !== null) {
      for (const mark of highlightMarks(placement, picture.ceiling)) {
        g.strokeStyle = mark.highlight === "over" ? WAVEFORM_COLORS.over : WAVEFORM_COLORS.near;
        line(g, mark.x, mark.top, mark.x, mark.bottom);
      }
      const ceilingYs = ceilingLineYs(lane, scale, picture.ceiling);
      if (ceilingYs !== null) {
        g.strokeStyle = WAVEFORM_COLORS.ceiling;
        g.setLineDash([...CEILING_DASH]);
        for (const y of ceilingYs) line(g, plot.left, y, plot.left + plot.width, y);
        g.setLineDash([]);
      }
    }
    g.restore();
  });

  const cursor = picture.cursor;
  if (cursor !== null && cursor >= window.start && cursor <= window.end) {
    const x = timeToX(plot, window, cursor);
    g.strokeStyle = WAVEFORM_COLORS.cursor;
    g.lineWidth = CURSOR_WIDTH_PX;
    line(g, x, plot.top, x, plot.top + plot.height);
    g.lineWidth = 1;
  }
}

/** The device pixel ratio, 1 where it is unknown or not positive. */
export function pixelRatio(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) && value > 0 ? value : 1;
}

/** Backing-store size in device pixels for a canvas of the given CSS size. */
export function backingStoreSize(
  cssWidth: number,
  cssHeight: number,
  ratio: number,
): { width: number; height: number } {
  return {
    width: Math.max(0, Math.round(cssWidth * ratio)),
    height: Math.max(0, Math.round(cssHeight * ratio)),
  };
}

/**
 * Sizes the canvas for its CSS size and the device pixel ratio and returns a
 * context that draws in CSS pixels; null when there is nothing to draw on
 * (no size, or no 2D context).
 */
export function prepareCanvas(
  canvas: HTMLCanvasElement,
  cssWidth: number,
  cssHeight: number,
  ratio: number,
): CanvasRenderingContext2D | null {
  if (cssWidth <= 0 || cssHeight <= 0) return null;
  let g: CanvasRenderingContext2D | null = null;
  try {
    g = canvas.getContext("2d");
  } catch {
    g = null;
  }
  if (g === null) return null;
  const backing = backingStoreSize(cssWidth, cssHeight, ratio);
  if (canvas.width !== backing.width) canvas.width = backing.width;
  if (canvas.height !== backing.height) canvas.height = backing.height;
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  return g;
}

/** Runs a callback once at the next frame; returns the cancel. */
export type FrameScheduler = (callback: () => void) => () => void;

export interface RedrawQueue {
  /** Asks for `draw` at the next frame; repeated asks before it run only the latest. */
  request(draw: () => void): void;
  /** Drops a pending redraw (the view went away). */
  cancel(): void;
}

/** At most one redraw per frame, whatever the number of changes in between. */
export function createRedrawQueue(schedule: FrameScheduler): RedrawQueue {
  let pending: (() => void) | null = null;
  let cancelFrame: (() => void) | null = null;
  return {
    request(draw) {
      pending = draw;
      if (cancelFrame !== null) return;
      cancelFrame = schedule(() => {
        cancelFrame = null;
        const run = pending;
        pending = null;
        run?.();
      });
    },
    cancel() {
      pending = null;
      cancelFrame?.();
      cancelFrame = null;
    },
  };
}
