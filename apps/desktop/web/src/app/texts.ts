// Fixed texts of the frame that views and tests share.

import type { ProcessingMode } from "../client/types";

export const APP_NAME = "Lumetra";
export const APP_VERSION = "1.4.1";
export const PRODUCT_BADGE = "PRO DJ LOUDNESS";
export const LOCAL_LABEL = "Local & Immutable";
export const CLOSE_TITLE = "Close Lumetra safely";

export function modeLabel(mode: ProcessingMode): string {
  return mode === "MatchTarget" ? "Match Target" : "Preserve Dynamics";
}

/** The summary line under the Library screen in Simple mode; ceiling in dBTP. */
export function simpleModeLine(mode: ProcessingMode, ceilingDbtp: number): string {
  return (
    `Simple mode · ${modeLabel(mode)} · Peak ceiling ${ceilingDbtp.toFixed(1)} dBTP. ` +
    "Advanced shows all controls; switching views keeps your settings."
  );
}
