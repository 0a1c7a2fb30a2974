// Hooks of the mixer's views: re-rendering on the controller's refreshes and
// the window width with its breakpoints.

import { useCallback, useEffect, useState } from "preact/hooks";
import type { MixerController } from "../../mixer/controller";
import { railLayout, RESIZE_SETTLE_MS, type RailLayout } from "../../mixer/layout";

/** Re-renders the caller on every refresh of the controller; returns the refresh count. */
export function useMixerRevision(controller: MixerController): number {
  const [, setTick] = useState(0);
  useEffect(() => controller.subscribe(() => setTick((tick) => tick + 1)), [controller]);
  return controller.revision;
}

function windowWidth(): number {
  return typeof window !== "undefined" && Number.isFinite(window.innerWidth) ? window.innerWidth : 1440;
}

/** The rails' breakpoints for the window width, re-read 100 ms after the last resize. */
export function useRailLayout(): RailLayout {
  const [width, setWidth] = useState(windowWidth);
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const onResize = () => {
      if (timer !== undefined) clearTimeout(timer);
      timer = setTimeout(() => {
        timer = undefined;
        setWidth(windowWidth());
      }, RESIZE_SETTLE_MS);
    };
    window.addEventListener("resize", onResize);
    return () => {
      window.removeEventListener("resize", onResize);
      if (timer !== undefined) clearTimeout(timer);
    };
  }, []);
  return railLayout(width);
}

/**
 * A rail's collapsed state: follows its breakpoint, and a hand toggle holds
 * until the breakpoint's answer changes.
 */
export function useCollapsible(automatic: boolean): [boolean, () => void] {
  const [override, setOverride] = useState<{ value: boolean; basis: boolean } | null>(null);
  const collapsed = override !== null && override.basis === automatic ? override.value : automatic;
  // Stable between refreshes, so memoised rails do not re-render with the meters.
  const toggle = useCallback(() => setOverride({ value: !collapsed, basis: automatic }), [collapsed, automatic]);
  return [collapsed, toggle];
}
