// "Add Track Channel to DJ Mixer": every library track with its figures and
// the deck it is on, or "+ Add Deck". Escape or a click outside closes it.

import { memo } from "preact/compat";
import type { LibraryTrack } from "../../client/types";
import { deckHoldingTrack, trackFacts, type MixerChannel } from "../../mixer/deck";
import { addTrackRowLine, deckLabelNumber } from "../../mixer/texts";
import { Modal } from "../Modal";
import { useMixerController } from "./mixerContext";

export const AddTrackDialog = memo(function AddTrackDialog({ tracks, decks, onClose }: {
  tracks: readonly LibraryTrack[];
  decks: readonly MixerChannel[];
  onClose: () => void;
}) {
  const controller = useMixerController();
  return (
    <Modal title="Add Track Channel to DJ Mixer" onClose={onClose} testId="add-track-dialog">
      {tracks.length === 0 ? (
        <div class="add-track__empty">
          <p class="muted">No audio tracks imported in current session.</p>
          <button
            type="button"
            class="button button--primary"
            data-testid="add-track-import"
            onClick={() => {
              onClose();
              void controller.pickFiles({ kind: "append" });
            }}
          >
            Import Audio Files
          </button>
        </div>
      ) : (
        <ul class="add-track__list">
          {tracks.map((track) => {
            const facts = trackFacts(track);
            const holder = deckHoldingTrack(decks, track);
            return (
              <li key={track.id} class="add-track__row" data-testid="add-track-row" data-track-id={track.id}>
                <div class="add-track__text">
                  <div class="add-track__title">{facts.title}</div>
                  <div class="add-track__line mono">
                    {addTrackRowLine(
                      facts.artist,
                      track.source.container,
                      facts.measured === false ? null : facts.sourceLufs,
                      facts.measured === false ? null : facts.sourceTruePeak,
                    )}
                  </div>
                </div>
                <button
                  type="button"
                  class={`mini-button${holder !== undefined ? " mini-button--on" : ""}`}
                  data-testid="add-to-deck"
                  data-track-id={track.id}
                  onClick={() => controller.addTrack(track.id)}
                >
                  {holder !== undefined ? `Deck ${deckLabelNumber(holder.deckNumber)}` : "+ Add Deck"}
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </Modal>
  );
});
