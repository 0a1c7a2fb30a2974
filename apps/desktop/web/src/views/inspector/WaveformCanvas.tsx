// One waveform canvas: an envelope over a time window, full size (the
// comparison dialog, 110 px per channel) or compact (the inline lane, the
// container's height). It redraws at most once per animation frame after a
// change or a resize, sized for the device pixel ratio, and reports the
// pointer: the time under it (null over the axis or after leaving) and drags
// in CSS pixels for panning.

import { useEffect, useMemo, useRef } from "preact/hooks";
import type { Envelope } from "../../client/types";
import { browserEnvironment } from "../../drivers/environment";
import { createRedrawQueue, drawWaveform, pixelRatio, prepareCanvas } from "../../waveform/draw";
import { fullHeight, layoutChannels, pointerTime, waveformLayout } from "../../waveform/geometry";
import type { TimeWindow } from "../../waveform/viewport";
import { useElementSize } from "../library/useElementSize";

export interface WaveformCanvasProps {
  envelope: Envelope;
  color: string;
  compact: boolean;
  /** Height of one channel lane when not compact; FULL_LANE_HEIGHT when left out. */
  laneHeight?: number;
  window: TimeWindow;
  scale: number;
  /** Linear ceiling amplitude for the reference lines and highlights; null for none. */
  ceiling: number | null;
  cursor: number | null;
  onCursor(seconds: number | null): void;
  /** A drag with the button held moved the pointer by `deltaPx` over a plot `plotWidthPx` wide. */
  onDrag?(deltaPx: number, plotWidthPx: number): void;
  testId: string;
  label: string;
}

export function WaveformCanvas(props: WaveformCanvasProps) {
  const container = useRef<HTMLDivElement>(null);
  const canvas = useRef<HTMLCanvasElement>(null);
  const size = useElementSize(container);
  const channels = layoutChannels(props.envelope);
  const cssHeight = props.compact ? size.height : fullHeight(channels, props.laneHeight);
  const layout = useMemo(
    () =>
      waveformLayout({
        compact: props.compact,
        width: size.width,
        channels,
        containerHeight: size.height,
        laneHeight: props.laneHeight,
      }),
    [props.compact, size.width, size.height, channels, props.laneHeight],
  );

  const redraw = useMemo(() => createRedrawQueue(browserEnvironment().scheduleFrame), []);
  useEffect(() => () => redraw.cancel(), [redraw]);

  const picture = {
    envelope: props.envelope,
    color: props.color,
    window: props.window,
    scale: props.scale,
    ceiling: props.ceiling,
    cursor: props.cursor,
  };
  useEffect(() => {
    redraw.request(() => {
      const element = canvas.current;
      if (element === null) return;
      const ratio = pixelRatio(typeof window === "undefined" ? 1 : window.devicePixelRatio);
      const g = prepareCanvas(element, layout.width, layout.height, ratio);
      if (g !== null) drawWaveform(g, layout, picture);
    });
  }, [
    layout,
    props.envelope,
    props.color,
    props.window.start,
    props.window.end,
    props.scale,
    props.ceiling,
    props.cursor,
  ]);

  const drag = useRef<{ pointerId: number; lastX: number } | null>(null);
  const localX = (event: PointerEvent) => {
    const element = canvas.current;
    if (element === null) return Number.NaN;
    return event.clientX - element.getBoundingClientRect().left;
  };

  const onPointerMove = (event: PointerEvent) => {
    const current = drag.current;
    if (current !== null && current.pointerId === event.pointerId) {
      const delta = event.clientX - current.lastX;
      current.lastX = event.clientX;
      if (delta !== 0) props.onDrag?.(delta, layout.plot.width);
    }
    props.onCursor(pointerTime(layout.plot, props.window, localX(event)));
  };

  const onPointerDown = (event: PointerEvent) => {
    if (event.button !== 0) return;
    drag.current = { pointerId: event.pointerId, lastX: event.clientX };
    try {
      canvas.current?.setPointerCapture(event.pointerId);
    } catch {
      // Capture is a convenience; without it the drag ends when the pointer leaves.
    }
  };

  const endDrag = (event: PointerEvent) => {
    if (drag.current?.pointerId !== event.pointerId) return;
    drag.current = null;
    try {
      canvas.current?.releasePointerCapture(event.pointerId);
    } catch {
      // Already released.
    }
  };

  const onPointerLeave = () => {
    if (drag.current === null) props.onCursor(null);
  };

  return (
    <div
      ref={container}
      class={props.compact ? "wave-canvas wave-canvas--compact" : "wave-canvas"}
      style={props.compact ? undefined : { height: `${cssHeight}px` }}
    >
      <canvas
        ref={canvas}
        class="wave-canvas__canvas"
        data-testid={props.testId}
        data-channels={channels}
        data-color={props.color}
        role="img"
        aria-label={props.label}
        style={{ width: "100%", height: `${cssHeight}px` }}
        onPointerMove={onPointerMove}
        onPointerDown={onPointerDown}
        onPointerUp={endDrag}
        onPointerCancel={endDrag}
        onPointerLeave={onPointerLeave}
      />
    </div>
  );
}
