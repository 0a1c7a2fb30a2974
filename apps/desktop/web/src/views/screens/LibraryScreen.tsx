// The Library screen, left to right: the Music Explorer (hidden in Simple
// mode), the drop zone or the track table with the waveform lane under it,
// and the Track Inspector while a track is selected (hidden in Simple mode).
// Below: the Simple-mode line, the import status bar and the control deck.
//
// This component reads only what decides the layout, so track updates and
// progress messages re-render the parts that show them, not the screen.

import { useEffect, useRef, useState } from "preact/hooks";
import { simpleModeLine } from "../../app/texts";
import { useAppState } from "../appContext";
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
 * False from the render in which `shown` turns true until a task later, true otherwise while
 * `shown` holds. A part shown from the start (a restored library) is true at once.
 */
function useShownForATask(shown: boolean): boolean {
  const [settled, setSettled] = useState(shown);
  useEffect(() => {
    if (!shown) {
      setSettled(false);
      return;
    }
    if (settled) return;
    const timer = setTimeout(() => setSettled(true), 0);
    return () => clearTimeout(timer);
  }, [shown, settled]);
  return shown && settled;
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
  // The table that replaces the drop zone after a drop appears in the task that adopts the
  // import's answer; its rows follow in tasks of their own, so none holds the page long.
  const tableSettled = useShownForATask(!empty);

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
          {empty ? (
            <DropZone />
          ) : (
            <>
              <TrackTable areaWidth={width} appearing={!tableSettled} />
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
