// Canvas drawing of the mixer's meters and scope. Geometry and colours come
// from mixer/meterLayout.ts; this file only paints. Every function takes the
// canvas in CSS pixels and sizes its backing store for the device's pixel
// ratio; a canvas without a 2D context (tests) is left alone.

import { FLOOR_DB, meterPosition } from "../../mixer/levels";
import {
  holdMarkerColor,
  METER_COLORS,
  SCALE_LABELS,
  segmentColor,
  segmentCount,
  segmentState,
  SEGMENT_GAP_PX,
  SIMPLE_TARGET_ZONE,
} from "../../mixer/meterLayout";
import type { MeterLevels } from "../../mixer/deck";
import type { ScopePoint } from "../../mixer/metering";
import { SCOPE_HISTORY_POINTS } from "../../mixer/metering";
import { pixelRatio, prepareCanvas } from "../../waveform/draw";

interface Surface {
  g: CanvasRenderingContext2D;
  width: number;
  height: number;
}

/** Prepares a canvas for drawing in CSS pixels; null when it has no size or no 2D context. */
function surface(canvas: HTMLCanvasElement | null, fallbackHeight: number): Surface | null {
  if (canvas === null) return null;
  const width = canvas.clientWidth || canvas.width;
  const height = canvas.clientHeight || fallbackHeight;
  const ratio = pixelRatio(typeof window === "undefined" ? 1 : window.devicePixelRatio);
  const g = prepareCanvas(canvas, width, height, ratio);
  if (g === null) return null;
  g.clearRect(0, 0, width, height);
  return { g, width, height };
}

const SEGMENT_ALPHA = [0, 0.42, 1] as const;

/** One column of segments for a peak and an RMS level (dB). */
function drawSegments(
  g: CanvasRenderingContext2D,
  x: number,
  width: number,
  height: number,
  count: number,
  peakDb: number,
  rmsDb: number,
): void {
  const segment = (height - (count - 1) * SEGMENT_GAP_PX) / count;
  for (let index = 0; index < count; index += 1) {
    const y = height - (index + 1) * segment - index * SEGMENT_GAP_PX;
    const state = segmentState(index, count, peakDb, rmsDb);
    g.globalAlpha = 1;
    g.fillStyle = METER_COLORS.unlit;
    g.fillRect(x, y, width, segment);
    if (state > 0) {
      g.globalAlpha = SEGMENT_ALPHA[state];
      g.fillStyle = METER_COLORS[segmentColor(index, count)];
      g.fillRect(x, y, width, segment);
    }
  }
  g.globalAlpha = 1;
}

function levelY(db: number, height: number): number {
  return height - meterPosition(db) * height;
}

function drawHold(g: CanvasRenderingContext2D, x: number, width: number, height: number, holdDb: number): void {
  const color = holdMarkerColor(holdDb);
  if (color === null) return;
  g.fillStyle = METER_COLORS[color];
  g.fillRect(x, Math.max(0, levelY(holdDb, height) - 1), width, 2);
}

function drawDashedLine(g: CanvasRenderingContext2D, x0: number, x1: number, y: number, color: string): void {
  g.save();
  g.strokeStyle = color;
  g.lineWidth = 1;
  g.setLineDash([3, 3]);
  g.beginPath();
  g.moveTo(x0, y + 0.5);
  g.lineTo(x1, y + 0.5);
  g.stroke();
  g.restore();
}

export interface DeckMeterPaint {
  meter: Readonly<MeterLevels>;
  ceilingDbtp: number;
  normalized: boolean;
  simple: boolean;
}

const SCALE_WIDTH = 20;
const RMS_BAR_WIDTH = 3;

/** The deck meter: two segment bars (or one wide bar in Simple view) with scale, ceiling and holds. */
export function paintDeckMeter(canvas: HTMLCanvasElement | null, paint: DeckMeterPaint): void {
  const target = surface(canvas, 220);
  if (target === null) return;
  const { g, width, height } = target;
  const { meter } = paint;
  const count = segmentCount(height);
  const barsX = SCALE_WIDTH;
  const barsWidth = Math.max(8, width - SCALE_WIDTH - RMS_BAR_WIDTH - 3);

  // Scale labels.
  g.font = "9px monospace";
  g.textAlign = "right";
  g.textBaseline = "middle";
  for (const label of SCALE_LABELS) {
    g.fillStyle = METER_COLORS[label.color];
    g.fillText(String(label.db), SCALE_WIDTH - 4, Math.min(height - 5, Math.max(5, levelY(label.db, height))));
  }

  const peak = Math.max(meter.lPeak, meter.rPeak);
  const rms = (meter.lRms + meter.rRms) / 2;
  if (paint.simple) {
    const zoneTop = levelY(SIMPLE_TARGET_ZONE.high, height);
    const zoneBottom = levelY(SIMPLE_TARGET_ZONE.low, height);
    drawSegments(g, barsX, barsWidth, height, count, peak, rms);
    g.fillStyle = "rgba(0, 212, 200, 0.14)";
    g.fillRect(barsX, zoneTop, barsWidth, zoneBottom - zoneTop);
    drawHold(g, barsX, barsWidth, height, Math.max(meter.lHold, meter.rHold));
  } else {
    const barWidth = (barsWidth - 3) / 2;
    drawSegments(g, barsX, barWidth, height, count, meter.lPeak, meter.lRms);
    drawSegments(g, barsX + barWidth + 3, barWidth, height, count, meter.rPeak, meter.rRms);
    drawHold(g, barsX, barWidth, height, meter.lHold);
    drawHold(g, barsX + barWidth + 3, barWidth, height, meter.rHold);
  }

  drawDashedLine(
    g,
    barsX,
    barsX + barsWidth,
    levelY(paint.ceilingDbtp, height),
    paint.normalized ? METER_COLORS.teal : METER_COLORS.violet,
  );

  // The thin bar at the right edge: from the mean RMS to the larger peak.
  if (peak > FLOOR_DB) {
    const top = levelY(peak, height);
    const bottom = levelY(Math.min(rms, peak), height);
    g.fillStyle = METER_COLORS.secondary;
    g.fillRect(width - RMS_BAR_WIDTH, top, RMS_BAR_WIDTH, Math.max(1, bottom - top));
  }
}

/** The master's 28-segment stereo meter (also the collapsed panel's small meter). */
export function paintMasterMeter(canvas: HTMLCanvasElement | null, meter: Readonly<MeterLevels>, segments: number): void {
  const target = surface(canvas, 160);
  if (target === null) return;
  const { g, width, height } = target;
  const barWidth = (width - 3) / 2;
  drawSegments(g, 0, barWidth, height, segments, meter.lPeak, meter.lRms);
  drawSegments(g, barWidth + 3, barWidth, height, segments, meter.rPeak, meter.rRms);
  drawHold(g, 0, barWidth, height, meter.lHold);
  drawHold(g, barWidth + 3, barWidth, height, meter.rHold);
}

/** "Volume Breathing": the band between RMS and peak over the scope history, with the ceiling. */
export function paintScope(canvas: HTMLCanvasElement | null, history: readonly ScopePoint[], ceilingDbtp: number): void {
  const target = surface(canvas, 90);
  if (target === null) return;
  const { g, width, height } = target;
  const step = width / (SCOPE_HISTORY_POINTS - 1);
  const x0 = width - (history.length - 1) * step;
  const y = (db: number) => levelY(db, height);

  drawDashedLine(g, 0, width, y(ceilingDbtp), METER_COLORS.red);
  if (history.length < 2) return;

  g.beginPath();
  history.forEach((point, index) => {
    const x = x0 + index * step;
    if (index === 0) g.moveTo(x, y(point.peak));
    else g.lineTo(x, y(point.peak));
  });
  for (let index = history.length - 1; index >= 0; index -= 1) g.lineTo(x0 + index * step, y(history[index]!.rms));
  g.closePath();
  g.fillStyle = "rgba(255, 184, 77, 0.14)";
  g.fill();

  const line = (pick: (point: ScopePoint) => number, color: string) => {
    g.beginPath();
    history.forEach((point, index) => {
      const x = x0 + index * step;
      if (index === 0) g.moveTo(x, y(pick(point)));
      else g.lineTo(x, y(pick(point)));
    });
    g.strokeStyle = color;
    g.lineWidth = 1.25;
    g.stroke();
  };
  line((point) => point.rms, METER_COLORS.teal);
  line((point) => point.peak, METER_COLORS.amber);
}
