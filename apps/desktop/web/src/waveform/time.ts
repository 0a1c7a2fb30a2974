// Time texts and the time ruler's tick spacing. Times in seconds.

/** "mm:ss.mmm", rounded to milliseconds; "00:00.000" for negative or undefined times. */
export function timeLabel(seconds: number | null | undefined): string {
  if (typeof seconds !== "number" || !Number.isFinite(seconds) || seconds < 0) return "00:00.000";
  const total = Math.round(seconds * 1000);
  const millis = total % 1000;
  const wholeSeconds = Math.floor(total / 1000);
  const minutes = Math.floor(wholeSeconds / 60);
  const two = (value: number) => String(value).padStart(2, "0");
  return `${two(minutes)}:${two(wholeSeconds % 60)}.${String(millis).padStart(3, "0")}`;
}

/** The window as the comparison dialog shows it: start label + " – " + end label. */
export function windowLabel(start: number, end: number): string {
  return `${timeLabel(start)} – ${timeLabel(end)}`;
}

/** Pixels the ruler aims to leave between two ticks. */
export const TICK_SPACING_PX = 110;

/** How many intervals the ruler aims at for a plot width: max(2, floor(width / 110)). */
export function tickIntervals(plotWidthPx: number): number {
  const fitting = Number.isFinite(plotWidthPx) ? Math.floor(plotWidthPx / TICK_SPACING_PX) : 0;
  return Math.max(2, fitting);
}

const NICE_MULTIPLIERS = [1, 2, 5, 10] as const;

/**
 * The smallest 1, 2, 5 or 10 × a power of ten that is at least `raw`.
 * Negative powers are formed by division so that 0.2 is 0.2, not 0.20000000000000004.
 */
export function niceStep(raw: number): number {
  if (!(raw > 0) || !Number.isFinite(raw)) return 1;
  const exponent = Math.floor(Math.log10(raw));
  const scaled = (multiplier: number) =>
    exponent >= 0 ? multiplier * 10 ** exponent : multiplier / 10 ** -exponent;
  for (const multiplier of NICE_MULTIPLIERS) {
    const step = scaled(multiplier);
    // A raw step that is already nice (up to rounding) keeps its value.
    if (step >= raw * (1 - 1e-9)) return step;
  }
  return scaled(10);
}

/** The tick step for a window of `span` seconds drawn over `plotWidthPx` pixels. */
export function tickStep(span: number, plotWidthPx: number): number {
  return niceStep(span / tickIntervals(plotWidthPx));
}

/** Most ticks one ruler draws; guards against a window and step that disagree wildly. */
const MAX_TICKS = 1000;

/** Every multiple of `step` inside [start, end], in order. */
export function tickTimes(start: number, end: number, step: number): number[] {
  if (!(step > 0) || !Number.isFinite(start) || !Number.isFinite(end) || end < start) return [];
  const tolerance = step * 1e-9;
  const first = Math.ceil((start - tolerance) / step);
  const last = Math.floor((end + tolerance) / step);
  const times: number[] = [];
  for (let i = first; i <= last && times.length < MAX_TICKS; i += 1) {
    // 0 rather than -0 for the first tick of a window starting at 0.
    times.push(i * step + 0);
  }
  return times;
}
