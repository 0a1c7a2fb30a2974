// The Mixer Preview screen: toolbar; left rail (DJ Crates), deck bay, right
// rail (master bus and channel inspector); the Add Track dialog. Its notices
// are the page's (views/Notice.tsx). Any pointer-down inside starts the audio (the webview
// lets audio start only from a user action).

import { useCallback, useState } from "preact/hooks";
import type { MixerController } from "../../mixer/controller";
import { MAX_DECKS } from "../../mixer/deck";
import { DROP_FORMATS_HINT } from "../../mixer/texts";
import { useAppState } from "../appContext";
import { AddTrackDialog } from "./AddTrackDialog";
import { ChannelInspector } from "./ChannelInspector";
import { CratesRail } from "./CratesRail";
import { DeckStrip, droppedPaths } from "./DeckStrip";
import { MasterPanel } from "./MasterPanel";
import { MixerControllerContext } from "./mixerContext";
import { MixerToolbar } from "./MixerToolbar";
import { useCollapsible, useMixerRevision, useRailLayout } from "./useMixer";
import "../../styles/mixer.css";

function EmptyBay({ controller, hasTracks, onAddTrack }: {
  controller: MixerController;
  hasTracks: boolean;
  onAddTrack: () => void;
}) {
  return (
    <div
      class="bay-empty"
      data-testid="mixer-empty"
      onDragOver={(event) => event.preventDefault()}
      onDrop={(event) => {
        event.preventDefault();
        controller.loadFiles(droppedPaths(event), { kind: "append" });
      }}
    >
      <h2 class="bay-empty__title">{hasTracks ? "No decks loaded" : "Mixer requires imported audio tracks"}</h2>
      <div class="bay-empty__buttons">
        <button type="button" class="button button--primary" data-testid="load-track-button" onClick={onAddTrack}>
          Load Track to Deck
        </button>
        <button
          type="button"
          class="button"
          data-testid="import-audio-button"
          onClick={() => void controller.pickFiles({ kind: "append" })}
        >
          Import Audio Files
        </button>
      </div>
      <p class="bay-empty__hint muted">{`Drop audio files here to load decks (${DROP_FORMATS_HINT})`}</p>
    </div>
  );
}

function AddSlot({ controller, onAddTrack }: { controller: MixerController; onAddTrack: () => void }) {
  const [hover, setHover] = useState(false);
  return (
    <button
      type="button"
      class={`deck-slot${hover ? " deck-slot--drop" : ""}`}
      aria-label="Add Track"
      title="Add Track"
      data-testid="deck-add-slot"
      onClick={onAddTrack}
      onDragOver={(event) => {
        event.preventDefault();
        setHover(true);
      }}
      onDragLeave={() => setHover(false)}
      onDrop={(event) => {
        event.preventDefault();
        setHover(false);
        controller.loadFiles(droppedPaths(event), { kind: "append" });
      }}
    >
      +
    </button>
  );
}

export function MixerView({ controller }: { controller: MixerController }) {
  useMixerRevision(controller);
  const tracks = useAppState((s) => s.tracks);
  const ceilingDbtp = useAppState((s) => s.ceilingDbtp);
  const layout = useRailLayout();
  const [leftCollapsed, toggleLeft] = useCollapsible(layout.leftCollapsed);
  const [rightCollapsed, toggleRight] = useCollapsible(layout.rightCollapsed);
  const [addOpen, setAddOpen] = useState(false);
  const decks = controller.decks;
  const simple = controller.simpleView;
  const openAdd = useCallback(() => setAddOpen(true), []);
  const closeAdd = useCallback(() => setAddOpen(false), []);

  return (
    <MixerControllerContext.Provider value={controller}>
      <div
        class={`mixer${simple ? " mixer--simple" : ""}`}
        data-testid="mixer-screen"
        data-looping={controller.looping ? "true" : "false"}
        onPointerDown={() => controller.userGesture()}
      >
        <MixerToolbar
          controller={controller}
          phraseAsList={layout.phraseAsList}
          masterOpen={!rightCollapsed}
          onToggleMaster={toggleRight}
        />
        <div class="mixer__body">
          <CratesRail
            tracks={tracks}
            decks={decks}
            crate={controller.selectedCrateKey}
            collapsed={leftCollapsed}
            onToggle={toggleLeft}
            onAddTrack={openAdd}
          />
          <div class="bay" data-testid="deck-bay">
            {decks.length === 0 ? (
              <EmptyBay controller={controller} hasTracks={tracks.length > 0} onAddTrack={openAdd} />
            ) : (
              <div class="bay__strips">
                {decks.map((deck, index) => (
                  <DeckStrip
                    key={deck.id}
                    deck={deck}
                    index={index}
                    selected={deck.id === controller.selectedChannelId}
                    simple={simple}
                  />
                ))}
                {decks.length < MAX_DECKS && <AddSlot controller={controller} onAddTrack={openAdd} />}
              </div>
            )}
          </div>
          <aside class={`rail rail--right${rightCollapsed ? " rail--collapsed" : ""}`} data-testid="mixer-right-rail">
            <MasterPanel
              controller={controller}
              ceilingDbtp={ceilingDbtp}
              collapsed={rightCollapsed}
              onToggle={toggleRight}
            />
            {!rightCollapsed && <ChannelInspector controller={controller} deck={controller.selectedDeck} simple={simple} />}
          </aside>
        </div>
        {addOpen && <AddTrackDialog tracks={tracks} decks={decks} onClose={closeAdd} />}
      </div>
    </MixerControllerContext.Provider>
  );
}
