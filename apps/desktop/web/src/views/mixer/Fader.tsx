// The channel fader: a vertical track with the cap placed on the fader scale
// and the unity mark at 22 %. Dragging maps the pointer back to dB (snapping
// to 0 near unity); a double-click returns to 0 dB; arrow keys move 0.5 dB.

import { useRef } from "preact/hooks";
import {
  FADER_MAX_DB,
  FADER_MIN_DB,
  FADER_UNITY_PERCENT,
  faderCapPercent,
  faderDbFromPercent,
} from "../../mixer/levels";
import { faderReadout } from "../../mixer/texts";

export interface FaderProps {
  valueDb: number;
  label: string;
  onChange: (db: number) => void;
  testId?: string;
}

const KEY_STEPS: Record<string, number> = { ArrowUp: 0.5, ArrowDown: -0.5, PageUp: 3, PageDown: -3 };

export function Fader({ valueDb, label, onChange, testId }: FaderProps) {
  const track = useRef<HTMLDivElement>(null);
  const dragging = useRef(false);

  const fromPointer = (event: PointerEvent) => {
    const rect = track.current?.getBoundingClientRect();
    if (rect === undefined || rect.height <= 0) return;
    onChange(faderDbFromPercent(((event.clientY - rect.top) / rect.height) * 100));
  };

  return (
    <div
      ref={track}
      class="fader"
      role="slider"
      tabIndex={0}
      aria-label={label}
      aria-orientation="vertical"
      aria-valuemin={FADER_MIN_DB}
      aria-valuemax={FADER_MAX_DB}
      aria-valuenow={Number(valueDb.toFixed(1))}
      aria-valuetext={faderReadout(valueDb)}
      data-testid={testId}
      data-value-db={valueDb.toFixed(2)}
      onPointerDown={(event) => {
        if (event.button !== 0) return;
        dragging.current = true;
        try {
          (event.currentTarget as HTMLElement).setPointerCapture?.(event.pointerId);
        } catch {
          // Capture is a nicety; the drag works without it while over the track.
        }
        fromPointer(event);
      }}
      onPointerMove={(event) => {
        if (dragging.current) fromPointer(event);
      }}
      onPointerUp={() => {
        dragging.current = false;
      }}
      onPointerCancel={() => {
        dragging.current = false;
      }}
      onDblClick={() => onChange(0)}
      onKeyDown={(event) => {
        const step = KEY_STEPS[event.key];
        if (step === undefined) return;
        event.preventDefault();
        const next = Math.round((valueDb + step) * 2) / 2;
        onChange(Math.min(FADER_MAX_DB, Math.max(FADER_MIN_DB, next)));
      }}
    >
      <div class="fader__slot" />
      <div class="fader__unity" style={{ top: `${FADER_UNITY_PERCENT}%` }} />
      <div class="fader__cap" style={{ top: `${faderCapPercent(valueDb)}%` }} />
    </div>
  );
}
