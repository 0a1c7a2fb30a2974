// Places the Library screen keeps for the views of the track inspector: the
// Track Inspector right of the table (hidden in Simple mode) and the inline
// waveform lane under the table, which also hosts the waveform comparison
// dialog (an overlay, so its place in the tree does not matter).

import { ComparisonHost } from "../inspector/CompareDialog";
import { TrackInspector } from "../inspector/TrackInspector";
import { WaveformLane } from "../inspector/WaveformLane";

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
    >
      <TrackInspector trackId={trackId} />
    </aside>
  );
}

export function WaveformLaneSlot() {
  return (
    <>
      <div class="library__waveform-lane" data-testid="waveform-lane-slot">
        <WaveformLane />
      </div>
      <ComparisonHost />
    </>
  );
}
