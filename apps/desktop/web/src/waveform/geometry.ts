// Where things go on a waveform canvas, in CSS pixels: the plot beside the
// amplitude axis and under the time ruler, one lane per channel, the grid, the
// envelope polygon, the highlighted bins and the ceiling lines. Pure, so that
// the drawing code only paints what these functions place.
//
// Two sizes: the full size of the comparison dialog (a fixed 110 px per
// channel) and the compact inline lane (whatever height its container has).

import type { Envelope } from "../client/types";
import { binLengthSeconds, channelPeak, drawnChannels, envelopeDuration, visibleBins } from "./envelope";
import { peakHighlight, type PeakHighlight } from "./levels";
import type { TimeWindow } from "./viewport";

interface SizeRules {
  axisWidth: number;
  rulerHeight: number;
  fontPx: number;
  /** Space kept free above full scale and below minus full scale, per lane half. */
  laneInset: number;
}

const FULL: SizeRules = { axisWidth: 48, rulerHeight: 26, fontPx: 11, laneInset: 11 };
const COMPACT: SizeRules = { axisWidth: 38, rulerHeight: 18, fontPx: 9, laneInset: 6 };

/** Height of one channel lane at full size. */
export const FULL_LANE_HEIGHT = 110;
/** Height of one channel lane at full size in short windows, where both lanes of the comparison must fit. */
export const SHORT_WINDOW_LANE_HEIGHT = 72;

export const WAVEFORM_COLORS = {
  background: "#0d0f12",
  text: "#a0a8b0",
  grid: "#2a2f38",
  over: "#ff6a3d",
  near: "#ffb84d",
  ceiling: "#ff6a3d",
  cursor: "#f0f4f2",
  before: "#00d4c8",
  /** The processed output, wherever it is drawn. */
  after: "#a78bfa",
} as const;

export const CURSOR_WIDTH_PX = 1.5;
export const CEILING_DASH: readonly [number, number] = [4, 4];

/** Labels within this distance of a plot edge are aligned to that edge. */
export const EDGE_LABEL_PX = 35;

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface Lane extends Box {
  /** "Mono", "L" or "R". */
  label: string;
  centre: number;
  /** Pixels from the centre to full scale: max(1, height / 2 − inset). */
  halfRange: number;
}

export interface WaveformLayout {
  compact: boolean;
  width: number;
  height: number;
  fontPx: number;
  /** The area right of the axis and under the ruler. */
  plot: Box;
  lanes: Lane[];
}

export function channelLabels(channels: 1 | 2): string[] {
  return channels === 1 ? ["Mono"] : ["L", "R"];
}

/** Full-size canvas height for a channel count: 26 + 110 px per channel. */
export function fullHeight(channels: 1 | 2, laneHeight = FULL_LANE_HEIGHT): number {
  return FULL.rulerHeight + laneHeight * channels;
}

/**
 * The layout of a canvas `width` CSS pixels wide. Full size: its height
 * follows from the channel count. Compact: `containerHeight` is shared by the
 * ruler and the lanes.
 */
export function waveformLayout(options: {
  compact: boolean;
  width: number;
  channels: 1 | 2;
  containerHeight?: number;
  /** Height of one channel lane at full size (FULL_LANE_HEIGHT when left out). */
  laneHeight?: number;
}): WaveformLayout {
  const fullLane = options.laneHeight ?? FULL_LANE_HEIGHT;
  const rules = options.compact ? COMPACT : FULL;
  const width = Math.max(0, options.width);
  const height = options.compact
    ? Math.max(0, options.containerHeight ?? 0)
    : fullHeight(options.channels, fullLane);
  const plot: Box = {
    left: rules.axisWidth,
    top: rules.rulerHeight,
    width: Math.max(0, width - rules.axisWidth),
    height: Math.max(0, height - rules.rulerHeight),
  };
  const laneHeight = options.compact ? plot.height / options.channels : fullLane;
  const lanes = channelLabels(options.channels).map((label, index): Lane => {
    const top = plot.top + index * laneHeight;
    return {
      label,
      left: plot.left,
      top,
      width: plot.width,
      height: laneHeight,
      centre: top + laneHeight / 2,
      halfRange: Math.max(1, laneHeight / 2 - rules.laneInset),
    };
  });
  return { compact: options.compact, width, height, fontPx: rules.fontPx, plot, lanes };
}

/** y of a sample value: lane centre − v / scale × half range. */
export function valueToY(lane: Lane, value: number, scale: number): number {
  return lane.centre - (value / scale) * lane.halfRange;
}

export function timeToX(plot: Box, window: TimeWindow, seconds: number): number {
  const span = window.end - window.start;
  if (!(span > 0)) return plot.left;
  return plot.left + ((seconds - window.start) / span) * plot.width;
}

/**
 * The time under a pointer at `x` (CSS pixels from the canvas's left edge):
 * linear between the window's start and end over the plot; null over the
 * amplitude axis.
 */
export function pointerTime(plot: Box, window: TimeWindow, x: number): number | null {
  if (!Number.isFinite(x) || x < plot.left || plot.width <= 0) return null;
  const share = Math.min(1, (x - plot.left) / plot.width);
  return window.start + share * (window.end - window.start);
}

export interface GridLine {
  value: number;
  label: string;
}

/** An amplitude label: "0", else 3 decimals below a scale of 0.1, 2 below 1, 1 otherwise. */
export function amplitudeLabel(value: number, scale: number): string {
  if (value === 0) return "0";
  const decimals = scale < 0.1 ? 3 : scale < 1 ? 2 : 1;
  return value.toFixed(decimals);
}

/** Amplitude grid: 1, 0.5, 0, -0.5, -1 times the scale (compact: 1, 0, -1). */
export function amplitudeGrid(scale: number, compact: boolean): GridLine[] {
  const shares = compact ? [1, 0, -1] : [1, 0.5, 0, -0.5, -1];
  return shares.map((share) => {
    const value = share * scale + 0;
    return { value, label: amplitudeLabel(value, scale) };
  });
}

export type LabelAlign = "left" | "center" | "right";

/** Ruler labels near a plot edge lean inwards so that they stay readable. */
export function tickLabelAlign(plot: Box, x: number): LabelAlign {
  if (x - plot.left <= EDGE_LABEL_PX) return "left";
  if (plot.left + plot.width - x <= EDGE_LABEL_PX) return "right";
  return "center";
}

export type Point = readonly [x: number, y: number];

interface ChannelPlacement {
  envelope: Envelope;
  channel: number;
  window: TimeWindow;
  plot: Box;
  lane: Lane;
  scale: number;
}

/**
 * The envelope of one channel as one polygon: along the top each visible
 * bin's maximum as a horizontal step from the bin's start to its end
 * (clipped to the window and to the duration), then back along the bottom
 * through the minima in reverse order. Empty when nothing is visible.
 */
export function envelopePolygon(placement: ChannelPlacement): Point[] {
  const { envelope, channel, window, plot, lane, scale } = placement;
  const length = binLengthSeconds(envelope);
  const duration = envelopeDuration(envelope);
  const end = Math.min(window.end, duration);
  const { first, last } = visibleBins(envelope, window.start, end);
  const top: Point[] = [];
  const bottom: Point[] = [];
  for (let index = first; index < last; index += 1) {
    const pair = envelope.bins[index]![channel];
    if (pair === undefined) continue;
    const from = Math.max(index * length, window.start);
    const to = Math.min((index + 1) * length, end);
    if (!(to > from)) continue;
    const x0 = timeToX(plot, window, from);
    const x1 = timeToX(plot, window, to);
    const yMax = valueToY(lane, pair[1], scale);
    const yMin = valueToY(lane, pair[0], scale);
    top.push([x0, yMax], [x1, yMax]);
    bottom.push([x0, yMin], [x1, yMin]);
  }
  bottom.reverse();
  return [...top, ...bottom];
}

export interface HighlightMark {
  index: number;
  x: number;
  /** y of the bin's maximum (the upper end). */
  top: number;
  /** y of the bin's minimum. */
  bottom: number;
  highlight: PeakHighlight;
}

/**
 * The visible bins of one channel whose peak reaches 98 % of the ceiling
 * amplitude `ceiling`: a vertical line at the bin's centre from its minimum
 * to its maximum, "over" when the peak reaches the ceiling.
 */
export function highlightMarks(placement: ChannelPlacement, ceiling: number): HighlightMark[] {
  const { envelope, channel, window, plot, lane, scale } = placement;
  const length = binLengthSeconds(envelope);
  const duration = envelopeDuration(envelope);
  const end = Math.min(window.end, duration);
  const { first, last } = visibleBins(envelope, window.start, end);
  const marks: HighlightMark[] = [];
  for (let index = first; index < last; index += 1) {
    const bin = envelope.bins[index]!;
    const pair = bin[channel];
    if (pair === undefined) continue;
    const highlight = peakHighlight(channelPeak(bin, channel), ceiling);
    if (highlight === null) continue;
    const centre = (index * length + Math.min((index + 1) * length, duration)) / 2;
    if (centre < window.start || centre > window.end) continue;
    marks.push({
      index,
      x: timeToX(plot, window, centre),
      top: valueToY(lane, pair[1], scale),
      bottom: valueToY(lane, pair[0], scale),
      highlight,
    });
  }
  return marks;
}

/** y of the dashed ceiling lines at +a and −a; null when a exceeds the scale (off the lane). */
export function ceilingLineYs(lane: Lane, scale: number, ceiling: number): [number, number] | null {
  if (!(ceiling > 0) || ceiling > scale) return null;
  return [valueToY(lane, ceiling, scale), valueToY(lane, -ceiling, scale)];
}

/** The channels an envelope is drawn with. */
export function layoutChannels(envelope: Envelope | null | undefined): 1 | 2 {
  return envelope === null || envelope === undefined ? 1 : drawnChannels(envelope);
}
