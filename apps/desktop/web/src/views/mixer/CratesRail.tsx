// The left rail, "DJ Crates": the library crates, the Deck Loader with the
// crate's tracks, and the deck count with "Reset Faders 0dB". Collapsed it
// keeps the essentials: expand, "+", a crate button and the deck count.

import { memo } from "preact/compat";
import type { LibraryTrack } from "../../client/types";
import {
  crateTracks,
  deckHoldingTrack,
  isConverted,
  MAX_DECKS,
  trackFacts,
  type CrateKey,
  type MixerChannel,
} from "../../mixer/deck";
import { deckLabelNumber, loaderRowLine } from "../../mixer/texts";
import { useMixerController } from "./mixerContext";

const CRATES: readonly { key: CrateKey; name: string; hint: string; short: string }[] = [
  { key: "all", name: "All Tracks", hint: "Full active session", short: "ALL" },
  { key: "converted", name: "Converted", hint: "Output ready files", short: "CNV" },
  { key: "planned", name: "Ready to Convert", hint: "Planned target gain", short: "RDY" },
];

function crateCount(tracks: readonly LibraryTrack[], key: CrateKey): number {
  if (key === "all") return tracks.length;
  let converted = 0;
  for (const track of tracks) if (isConverted(track)) converted += 1;
  return key === "converted" ? converted : tracks.length - converted;
}

function LoaderRow({ track, decks }: { track: LibraryTrack; decks: readonly MixerChannel[] }) {
  const controller = useMixerController();
  const facts = trackFacts(track);
  const holder = deckHoldingTrack(decks, track);
  const add = () => controller.addTrack(track.id);
  const line = loaderRowLine(track.source.container, facts.measured === false ? null : facts.sourceLufs, facts.bpm);
  return (
    <li
      class={`loader-row${holder !== undefined ? " loader-row--loaded" : ""}`}
      role="button"
      tabIndex={0}
      data-testid="deck-loader-item"
      data-track-id={track.id}
      title={`${facts.title}\n${line}`}
      onClick={add}
      onKeyDown={(event) => {
        if (event.key === "Enter" || event.key === " ") {
          event.preventDefault();
          add();
        }
      }}
    >
      <div class="loader-row__text">
        <div class="loader-row__title">{facts.title}</div>
        <div class="loader-row__line mono">{line}</div>
      </div>
      <span class="loader-row__badge mono" data-testid="deck-loader-badge">
        {holder !== undefined ? `D${deckLabelNumber(holder.deckNumber)}` : "+"}
      </span>
    </li>
  );
}

export interface CratesRailProps {
  tracks: readonly LibraryTrack[];
  decks: readonly MixerChannel[];
  crate: CrateKey;
  collapsed: boolean;
  onToggle: () => void;
  onAddTrack: () => void;
}

export const CratesRail = memo(function CratesRail(props: CratesRailProps) {
  const { tracks, decks, crate, collapsed, onToggle, onAddTrack } = props;
  const controller = useMixerController();
  const deckCount = (
    <span class="rail__deck-count mono" data-testid="deck-count">
      {`Decks: ${decks.length}/${MAX_DECKS}`}
    </span>
  );

  if (collapsed) {
    const index = CRATES.findIndex((entry) => entry.key === crate);
    const current = CRATES[index] ?? CRATES[0]!;
    const next = CRATES[(index + 1) % CRATES.length]!;
    return (
      <aside class="rail rail--left rail--collapsed" data-testid="mixer-left-rail" data-collapsed="true">
        <button
          type="button"
          class="icon-button"
          aria-label="Expand DJ Crates"
          title="Expand DJ Crates"
          onClick={onToggle}
        >
          »
        </button>
        <button
          type="button"
          class="icon-button rail__add"
          aria-label="Add Track"
          title="Add Track"
          data-testid="rail-add-track"
          onClick={onAddTrack}
        >
          +
        </button>
        <button
          type="button"
          class="rail__crate-short mono"
          title={`${current.name} (${crateCount(tracks, current.key)})`}
          onClick={() => controller.setCrate(next.key)}
        >
          {current.short}
        </button>
        <div class="rail__count-stack mono" data-testid="deck-count">
          <span>{decks.length}</span>
          <span class="muted">/{MAX_DECKS}</span>
        </div>
      </aside>
    );
  }

  const listed = crateTracks(tracks, crate);
  return (
    <aside class="rail rail--left" data-testid="mixer-left-rail" data-collapsed="false">
      <div class="rail__head">
        <h2 class="rail__title">DJ Crates</h2>
        <button
          type="button"
          class="icon-button"
          aria-label="Collapse DJ Crates"
          title="Collapse DJ Crates"
          onClick={onToggle}
        >
          «
        </button>
      </div>
      <h3 class="rail__section">Library Crates</h3>
      <div class="crates" role="group" aria-label="Library Crates">
        {CRATES.map((entry) => (
          <button
            key={entry.key}
            type="button"
            class="crate"
            aria-pressed={crate === entry.key}
            data-testid={`crate-${entry.key}`}
            onClick={() => controller.setCrate(entry.key)}
          >
            <span class="crate__name">{`${entry.name} (${crateCount(tracks, entry.key)})`}</span>
            <span class="crate__hint">{entry.hint}</span>
          </button>
        ))}
      </div>
      <div class="rail__section rail__section--row">
        <h3 class="rail__section-title">Deck Loader</h3>
        <button type="button" class="mini-button" data-testid="deck-loader-add-track" onClick={onAddTrack}>
          + Add Track
        </button>
      </div>
      {listed.length === 0 ? (
        <p class="rail__empty muted">{tracks.length === 0 ? "No tracks in library yet." : "No tracks in this crate."}</p>
      ) : (
        <ul class="loader" aria-label="Deck Loader">
          {listed.map((track) => (
            <LoaderRow key={track.id} track={track} decks={decks} />
          ))}
        </ul>
      )}
      <div class="rail__foot">
        {deckCount}
        <button type="button" class="mini-button" data-testid="reset-faders" onClick={() => controller.resetAllFaders()}>
          Reset Faders 0dB
        </button>
      </div>
    </aside>
  );
});
