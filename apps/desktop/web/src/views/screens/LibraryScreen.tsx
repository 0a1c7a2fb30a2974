// The Library screen, left to right: the Music Explorer (hidden in Simple
// mode), the drop zone or the track table with the waveform lane under it,
// and the Track Inspector while a track is selected (hidden in Simple mode).
// Under the table, after a batch, its results (in the status bar in short windows).
// Below: the Simple-mode line, the import status bar and the control deck.
//
// This component reads only what decides the layout, so track updates and
// progress messages re-render the parts that show them, not the screen.

import { useEffect, useRef, useState } from "preact/hooks";
import { simpleModeLine } from "../../app/texts";
import { useAppState } from "../appContext";
import { BatchResultsSlot } from "../library/BatchResults";
import { ClearLibraryDialog } from "../library/ClearLibraryDialog";
import { ControlDeck } from "../library/ControlDeck";
import { DestinationDialog } from "../library/DestinationDialog";
import { DropZone } from "../library/DropZone";
import { ImportStatusBar } from "../library/ImportStatusBar";
import { MusicExplorer } from "../library/MusicExplorer";
import { TrackInspectorSlot, WaveformLaneSlot } from "../library/slots";
import { TrackTable } from "../library/TrackTable";
import { useElementSize } from "../library/useElementSize";
import "../../styles/library.css";

export const LANE_SHOW_LABEL = "▸ Show waveform";
export const LANE_HIDE_LABEL = "▾ Hide waveform";

function SimpleModeLine() {
  const mode = useAppState((s) => s.mode);
  const ceiling = useAppState((s) => s.ceilingDbtp);
  return (
    <p class="simple-line" data-testid="simple-mode-line">
      {simpleModeLine(mode, ceiling)}
    </p>
  );
}

/**
 * Whether the track table is shown, and whether it appears in place of the drop zone. A library
 * that gets its first tracks (a drop, a restored session) keeps the drop zone until the task
 * after the one that adopted them, and the table then draws its rows in tasks of their own: the
 * answer, the table's frame and its rows each hold the page for a short task, not one long one.
 * A library shown with tracks from the start draws its table at once.
 */
function useTableAfterDropZone(hasTracks: boolean): { shown: boolean; appearing: boolean } {
  const [shown, setShown] = useState(hasTracks);
  const appearing = useRef(false);
  useEffect(() => {
    if (!hasTracks) {
      setShown(false);
      return;
    }
    if (shown) return;
    const timer = setTimeout(() => {
      appearing.current = true;
      setShown(true);
    }, 0);
    return () => clearTimeout(timer);
  }, [hasTracks, shown]);
  return { shown: hasTracks && shown, appearing: appearing.current };
}

export function LibraryScreen() {
  const simple = useAppState((s) => s.simpleMode);
  const empty = useAppState((s) => s.tracks.length === 0);
  const inspectedId = useAppState((s) => {
    const id = s.selectedTrackId;
    return id !== null && s.tracks.some((track) => track.id === id) ? id : null;
  });

  const [selectedRoot, setSelectedRoot] = useState<string | null>(null);
  const [dialog, setDialog] = useState<"clear" | "destination" | null>(null);
  // Very short windows fold the waveform lane behind a toggle (the stylesheet decides when).
  const [laneFolded, setLaneFolded] = useState(true);
  const area = useRef<HTMLElement>(null);
  const { width } = useElementSize(area);
  const table = useTableAfterDropZone(!empty);

  const closeDialog = () => setDialog(null);

  return (
    <div class="screen library" data-testid="library-screen">
      <div class="library__body">
        {!simple && (
          <MusicExplorer
            selectedRoot={selectedRoot}
            onSelectRoot={setSelectedRoot}
            onRequestClear={() => setDialog("clear")}
          />
        )}
        <section
          ref={area}
          class={laneFolded ? "library__area library__area--lane-folded" : "library__area"}
          aria-label="Library"
        >
          {!table.shown ? (
            <DropZone />
          ) : (
            <>
              <TrackTable areaWidth={width} appearing={table.appearing} />
              <BatchResultsSlot place="library" />
              <button
                type="button"
                class="button button--small lane-toggle"
                aria-expanded={!laneFolded}
                data-testid="lane-toggle"
                onClick={() => setLaneFolded((folded) => !folded)}
              >
                {laneFolded ? LANE_SHOW_LABEL : LANE_HIDE_LABEL}
              </button>
              <WaveformLaneSlot />
            </>
          )}
        </section>
        {!simple && inspectedId !== null && <TrackInspectorSlot trackId={inspectedId} />}
      </div>
      {simple && <SimpleModeLine />}
      <ImportStatusBar />
      <ControlDeck onEditDestination={() => setDialog("destination")} />
      {dialog === "clear" && <ClearLibraryDialog onClose={closeDialog} />}
      {dialog === "destination" && <DestinationDialog onClose={closeDialog} />}
    </div>
  );
}
