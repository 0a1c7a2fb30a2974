// Width breakpoints of the mixer screen, in CSS px of the window.

/** Below this the left rail (DJ Crates) collapses. */
export const LEFT_RAIL_BREAKPOINT_PX = 1180;
/** Below this the right rail collapses and the phrase buttons become a selection list. */
export const RIGHT_RAIL_BREAKPOINT_PX = 1280;
/** The width is re-read this long after the last resize, ms. */
export const RESIZE_SETTLE_MS = 100;

export interface RailLayout {
  leftCollapsed: boolean;
  rightCollapsed: boolean;
  phraseAsList: boolean;
}

export function railLayout(windowWidthPx: number): RailLayout {
  return {
    leftCollapsed: windowWidthPx < LEFT_RAIL_BREAKPOINT_PX,
    rightCollapsed: windowWidthPx < RIGHT_RAIL_BREAKPOINT_PX,
    phraseAsList: windowWidthPx < RIGHT_RAIL_BREAKPOINT_PX,
  };
}
