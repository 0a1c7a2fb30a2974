// Places the Library screen keeps for views built elsewhere: the Track
// Inspector right of the table (hidden in Simple mode) and the inline
// waveform lane under the table. They render empty containers until those
// views are plugged in here.

export interface TrackInspectorSlotProps {
  /** The selected track; the slot is only mounted while there is one. */
  trackId: string;
}

export function TrackInspectorSlot({ trackId }: TrackInspectorSlotProps) {
  return (
    <aside
      class="library__inspector"
      aria-label="Track Inspector"
      data-testid="track-inspector-slot"
      data-track-id={trackId}
    />
  );
}

export function WaveformLaneSlot() {
  return <div class="library__waveform-lane" data-testid="waveform-lane-slot" />;
}
