// Geometry and colours of the segment meters, shared by the deck meters and
// the master meter. Segment 0 is the bottom one; positions come from the
// meter scale of levels.ts.

import { meterPosition } from "./levels";

export const METER_COLORS = {
  teal: "#00d4c8",
  amber: "#ffb84d",
  red: "#ff6a3d",
  violet: "#a78bfa",
  white: "#ffffff",
  secondary: "#a0a8b0",
  unlit: "#22272f",
} as const;

export type SegmentColor = "teal" | "amber" | "red";

/** Gap between two segments, px. */
export const SEGMENT_GAP_PX = 1.5;
const SEGMENT_PITCH_PX = 5.5;
const MIN_SEGMENTS = 36;
const MAX_SEGMENTS = 72;
export const MASTER_SEGMENTS = 28;

/** Segments of a deck meter `heightPx` tall: one per 5.5 px, 36 to 72. */
export function segmentCount(heightPx: number): number {
  const count = Math.floor(Math.max(0, heightPx) / SEGMENT_PITCH_PX);
  return Math.min(MAX_SEGMENTS, Math.max(MIN_SEGMENTS, count));
}

const RED_FROM = meterPosition(0);
const AMBER_FROM = meterPosition(-3.5);

/** Red when the segment's top lies above the 0 dB position, amber above -3.5 dB, else teal. */
export function segmentColor(index: number, count: number): SegmentColor {
  const top = (index + 1) / count;
  if (top > RED_FROM) return "red";
  if (top > AMBER_FROM) return "amber";
  return "teal";
}

/** 0 dark, 1 lit (the peak reaches the segment's bottom), 2 bright (the RMS does too). */
export function segmentState(index: number, count: number, peakDb: number, rmsDb: number): 0 | 1 | 2 {
  const bottom = index / count;
  if (meterPosition(rmsDb) > bottom) return 2;
  if (meterPosition(peakDb) > bottom) return 1;
  return 0;
}

/** Colour of a hold marker: hidden (null) at or below -47 dB, red above 0, amber above -3, else white. */
export function holdMarkerColor(holdDb: number): "white" | "amber" | "red" | null {
  if (holdDb <= -47) return null;
  if (holdDb > 0) return "red";
  if (holdDb > -3) return "amber";
  return "white";
}

/** The labelled levels of a deck meter's scale, with their colours. */
export const SCALE_LABELS: readonly { db: number; color: keyof typeof METER_COLORS }[] = [
  { db: 0, color: "red" },
  { db: -3, color: "secondary" },
  { db: -6, color: "secondary" },
  { db: -9, color: "secondary" },
  { db: -12, color: "teal" },
  { db: -18, color: "secondary" },
  { db: -24, color: "secondary" },
  { db: -36, color: "secondary" },
];

/** The shaded target zone of the Simple view's meter, dB. */
export const SIMPLE_TARGET_ZONE = { low: -16, high: -3 } as const;

/** Colour class of the deck's PEAK readout: red above 0 dB, amber above -3 dB. */
export function peakTone(db: number): "red" | "amber" | "normal" {
  if (db > 0) return "red";
  if (db > -3) return "amber";
  return "normal";
}

/** Colour class of the master's true-peak readout: red above 0, amber above ceiling + 0.1. */
export function masterPeakTone(db: number, ceilingDbtp: number): "red" | "amber" | "normal" {
  if (db > 0) return "red";
  if (db > ceilingDbtp + 0.1) return "amber";
  return "normal";
}

/** Width (percent) of the inspector's loudness bar for a loudness in LUFS. */
export function loudnessBarPercent(lufs: number): number {
  const percent = ((lufs + 24) / 24) * 100;
  if (Number.isNaN(percent)) return 5;
  return Math.min(100, Math.max(5, percent));
}
