// Level scales of the mixer: dB and linear amplitude, the meter's position
// scale and the fader's cap position, both ways. All levels are in dB relative
// to full scale with -60 as the floor ("silence"); positions are fractions
// (meter, 0 = bottom, 1 = top) or percentages of the fader track from its top.

/** The lowest level the mixer shows; everything quieter reads as -60 dB. */
export const FLOOR_DB = -60;

/** Amplitudes at or below this are silence (-60 dB). */
const SILENT_AMPLITUDE = 0.0001;

/** dB of a linear amplitude; -60 for amplitudes at or below 0.0001. */
export function dbFromLinear(amplitude: number): number {
  if (!(amplitude > SILENT_AMPLITUDE)) return FLOOR_DB;
  return 20 * Math.log10(amplitude);
}

/** Linear amplitude of a level in dB; 0 at or below the -60 dB floor. */
export function linearFromDb(db: number): number {
  if (!(db > FLOOR_DB)) return 0;
  return 10 ** (db / 20);
}

// ---- Meter scale ----

export const METER_BOTTOM_DB = -48;
export const METER_TOP_DB = 3;
/** Below this level the scale is compressed into the lowest 35 % of the meter. */
const METER_KNEE_DB = -18;
const METER_KNEE_POSITION = 0.35;

/**
 * Where a level sits on a meter: 0 at or below -48 dB, 1 at or above +3 dB;
 * -48 to -18 dB fill the lowest 35 %, -18 to +3 dB the remaining 65 %.
 */
export function meterPosition(db: number): number {
  if (Number.isNaN(db) || db <= METER_BOTTOM_DB) return 0;
  if (db >= METER_TOP_DB) return 1;
  if (db >= METER_KNEE_DB) {
    return METER_KNEE_POSITION + ((db - METER_KNEE_DB) / (METER_TOP_DB - METER_KNEE_DB)) * (1 - METER_KNEE_POSITION);
  }
  return ((db - METER_BOTTOM_DB) / (METER_KNEE_DB - METER_BOTTOM_DB)) * METER_KNEE_POSITION;
}

// ---- Fader ----

export const FADER_MIN_DB = -60;
export const FADER_MAX_DB = 6;
/** The 0 dB (unity) mark, in percent of the track from its top. */
export const FADER_UNITY_PERCENT = 22;
/** Percent of the track that +6 dB to 0 dB span above the unity mark. */
const FADER_BOOST_SPAN = 16;
/** Percent of the track that 0 dB to -60 dB span below the unity mark. */
const FADER_CUT_SPAN = 70;
const FADER_CUT_CURVE = 0.55;
/** The cap cannot be dragged beyond these (percent from the top). */
export const FADER_DRAG_MIN_PERCENT = 6;
export const FADER_DRAG_MAX_PERCENT = 92;
/** Dragged values this close to 0 dB land on 0 dB exactly. */
export const FADER_SNAP_DB = 0.35;

/** The fader cap's position (percent of the track from the top) for a fader level in dB. */
export function faderCapPercent(db: number): number {
  if (db >= 0) return FADER_UNITY_PERCENT - (db / FADER_MAX_DB) * FADER_BOOST_SPAN;
  const depth = Math.min(1, Math.abs(db) / -FADER_MIN_DB);
  return FADER_UNITY_PERCENT + depth ** FADER_CUT_CURVE * FADER_CUT_SPAN;
}

/**
 * The fader level (dB) for a cap dragged to `percent` of the track from the
 * top: clamped to 6..92 %, linear above the unity mark, the inverse of the cut
 * curve below it (-60 dB in the last 2 % of the curve), snapped to 0 within
 * ±0.35 dB.
 */
export function faderDbFromPercent(percent: number): number {
  const p = Math.min(FADER_DRAG_MAX_PERCENT, Math.max(FADER_DRAG_MIN_PERCENT, percent));
  let db: number;
  if (p <= FADER_UNITY_PERCENT) {
    db = ((FADER_UNITY_PERCENT - p) / FADER_BOOST_SPAN) * FADER_MAX_DB;
  } else {
    const depth = (p - FADER_UNITY_PERCENT) / FADER_CUT_SPAN;
    db = depth >= 0.98 ? FADER_MIN_DB : -(depth ** (1 / FADER_CUT_CURVE)) * -FADER_MIN_DB;
  }
  if (Math.abs(db) <= FADER_SNAP_DB) return 0;
  return db;
}

// ---- Trim ----

export const TRIM_MIN_DB = -6;
export const TRIM_MAX_DB = 6;
export const TRIM_STEP_DB = 0.5;

/** A trim value clamped to -6..+6 dB on the 0.5 dB grid. */
export function clampTrimDb(db: number): number {
  if (!Number.isFinite(db)) return 0;
  const stepped = Math.round(db / TRIM_STEP_DB) * TRIM_STEP_DB;
  return Math.min(TRIM_MAX_DB, Math.max(TRIM_MIN_DB, stepped)) || 0;
}

/** A fader value clamped to -60..+6 dB. */
export function clampFaderDb(db: number): number {
  if (!Number.isFinite(db)) return 0;
  return Math.min(FADER_MAX_DB, Math.max(FADER_MIN_DB, db));
}

/** Rounds to two decimals, as the plan figures are. */
export function round2(value: number): number {
  return Math.round(value * 100) / 100;
}
