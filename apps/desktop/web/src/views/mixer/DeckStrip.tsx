// One deck (channel strip): header with transport, identity, the Compare
// drawer, the meter and fader, PEAK / FADER readouts, CUE, MUTE and the
// phrase buttons. Meters are redrawn on every refresh of the controller.

import { useEffect, useRef, useState } from "preact/hooks";
import { openFolder } from "../../app/actions";
import { formatGain, formatLoudness, formatSetting, formatTruePeak } from "../../format/display";
import { deckEstimate, shownLoudness, type MixerChannel } from "../../mixer/deck";
import { peakTone } from "../../mixer/meterLayout";
import type { PhraseMode } from "../../mixer/phrase";
import type { PlanEstimate } from "../../mixer/planEstimate";
import { pathsFromUriList } from "../../mixer/playback";
import {
  AUDIO_BADGE_TOOLTIP,
  deckLabelNumber,
  DROP_FORMATS_HINT,
  dropOnDeckLabel,
  faderReadout,
  peakReadout,
  proDeckLine,
  simpleDeckLine,
} from "../../mixer/texts";
import { useApp, useAppState } from "../appContext";
import { DeckArtwork } from "./DeckArtwork";
import { Fader } from "./Fader";
import { useMixerController } from "./mixerContext";
import { paintDeckMeter } from "./meterCanvas";

/** The parent folder of a file path, for either separator. */
function parentFolder(path: string): string {
  const index = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return index > 0 ? path.slice(0, index) : path;
}

/** Paths a page-level drop carries (none where the webview hides them). */
export function droppedPaths(event: DragEvent): string[] {
  const data = event.dataTransfer;
  if (data === null || data === undefined) return [];
  try {
    return pathsFromUriList(data.getData("text/uri-list"));
  } catch {
    return [];
  }
}

export function DeckMeter({ deck, ceilingDbtp, simple }: { deck: MixerChannel; ceilingDbtp: number; simple: boolean }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    paintDeckMeter(canvas.current, { meter: deck, ceilingDbtp, normalized: deck.normalized, simple });
  });
  return (
    <div class="deck-meter-box">
      <canvas
        ref={canvas}
        class="deck-meter"
        data-testid="deck-meter"
        data-peak-db={Math.max(deck.lPeak, deck.rPeak).toFixed(2)}
        aria-hidden="true"
      />
    </div>
  );
}

function CompareDrawer({ deck, estimate, ceilingDbtp, targetLufs }: {
  deck: MixerChannel;
  estimate: PlanEstimate;
  ceilingDbtp: number;
  targetLufs: number;
}) {
  const ctx = useApp();
  const controller = useMixerController();
  const converted = deck.conversionStatus === "completed";
  return (
    <div class="compare" data-testid="deck-compare">
      <div class="compare__row">
        <span class={`chip ${converted ? "chip--accent" : "chip--violet"}`}>
          {converted ? "Converted" : `Plan: ${formatSetting(targetLufs)} LUFS`}
        </span>
      </div>
      <div class="compare__row">
        <span class="compare__label">Audition Mode</span>
        <div class="segmented segmented--small" role="group" aria-label="Audition Mode">
          <button
            type="button"
            class="segmented__option"
            aria-pressed={!deck.normalized}
            onClick={() => controller.setDeckNormalized(deck.id, false)}
          >
            Original
          </button>
          <button
            type="button"
            class="segmented__option"
            aria-pressed={deck.normalized}
            onClick={() => controller.setDeckNormalized(deck.id, true)}
          >
            Converted
          </button>
        </div>
      </div>
      <div class="compare__grid">
        <div class="compare__cell">
          <div class="compare__head">Before (Original)</div>
          <div class="mono">{formatLoudness(deck.sourceLufs)}</div>
          <div class="compare__sub">
            True Peak:{" "}
            <span class={`mono ${deck.sourceTruePeak > ceilingDbtp ? "tone-rose" : ""}`}>
              {formatTruePeak(deck.sourceTruePeak)}
            </span>
          </div>
        </div>
        <div class="compare__cell">
          <div class="compare__head">
            After (Target) <span class="mono compare__delta">Δ {formatGain(estimate.appliedGainDb)}</span>
          </div>
          <div class="mono">{formatLoudness(estimate.resultingLufs)}</div>
          <div class="compare__sub">
            True Peak:{" "}
            <span class={`mono ${estimate.resultingTruePeakDbtp > ceilingDbtp ? "tone-rose" : ""}`}>
              {formatTruePeak(estimate.resultingTruePeakDbtp)}
            </span>
          </div>
        </div>
      </div>
      <div class="compare__path">
        <span class="compare__label">Original File Path:</span>
        <span class="compare__value mono" title={deck.filePath}>
          {deck.filePath}
        </span>
      </div>
      <div class="compare__path">
        <span class="compare__label">Converted File Path:</span>
        <span class="compare__value mono" title={deck.outputPath ?? ""}>
          {deck.outputPath ?? "—"}
        </span>
      </div>
      {deck.outputPath !== undefined && (
        <button
          type="button"
          class="mini-button"
          onClick={() => void openFolder(ctx, parentFolder(deck.outputPath!))}
        >
          Open output folder
        </button>
      )}
    </div>
  );
}

const PHRASE_BUTTONS: readonly { mode: PhraseMode; label: string }[] = [
  { mode: "intro", label: "INTRO" },
  { mode: "break", label: "BREAK" },
  { mode: "drop", label: "DROP" },
];

export interface DeckStripProps {
  deck: MixerChannel;
  index: number;
  selected: boolean;
  simple: boolean;
}

export function DeckStrip({ deck, index, selected, simple }: DeckStripProps) {
  const controller = useMixerController();
  const targetLufs = useAppState((s) => s.targetLufs);
  const ceilingDbtp = useAppState((s) => s.ceilingDbtp);
  const mode = useAppState((s) => s.mode);
  const [compareOpen, setCompareOpen] = useState(false);
  const [dropHover, setDropHover] = useState(false);

  const estimate = deckEstimate(deck, { targetLufs, ceilingDbtp, mode });
  const shown = shownLoudness(deck, estimate);
  const peak = Math.max(deck.lPeak, deck.rPeak);
  const troubled = deck.audioStatus === "unsupported" || deck.audioStatus === "error";
  const number = deckLabelNumber(deck.deckNumber);

  return (
    <section
      class={`deck${selected ? " deck--selected" : ""}${dropHover ? " deck--drop" : ""}`}
      data-testid="mixer-deck"
      data-deck-index={index}
      data-deck-number={deck.deckNumber}
      data-track-id={deck.trackId ?? ""}
      data-audio-status={deck.audioStatus}
      data-position-s={deck.currentTime.toFixed(1)}
      aria-label={`CH ${number}`}
      onClick={() => controller.select(deck.id)}
      onDragOver={(event) => {
        event.preventDefault();
        if (!dropHover) setDropHover(true);
      }}
      onDragLeave={() => setDropHover(false)}
      onDrop={(event) => {
        event.preventDefault();
        setDropHover(false);
        controller.loadFiles(droppedPaths(event), { kind: "replace", deckId: deck.id });
      }}
    >
      <header class="deck__head">
        <span class="deck__number mono">CH {number}</span>
        <span
          class={`deck__badge${troubled ? " deck__badge--warn" : ""}`}
          title={deck.audioError ?? AUDIO_BADGE_TOOLTIP}
          data-testid="deck-audio-status"
          data-status={deck.audioStatus}
        >
          AUDIO
        </span>
        <button
          type="button"
          class={`deck__play${deck.isPlaying ? " deck__play--on" : ""}`}
          aria-label={deck.isPlaying ? "Pause" : "Play"}
          aria-pressed={deck.isPlaying}
          disabled={deck.audioStatus === "unsupported"}
          data-testid="deck-play"
          onClick={(event) => {
            event.stopPropagation();
            controller.select(deck.id);
            controller.togglePlay(deck.id);
          }}
        >
          {deck.isPlaying ? "❚❚" : "▶"}
        </button>
        <button
          type="button"
          class="deck__remove"
          aria-label="Remove deck"
          title="Remove deck"
          data-testid="deck-remove"
          onClick={(event) => {
            event.stopPropagation();
            controller.removeDeck(deck.id);
          }}
        >
          ✕
        </button>
      </header>

      <div class="deck__identity">
        <DeckArtwork source={deck.sourceFile} title={deck.title} deckNumber={deck.deckNumber} />
        <div class="deck__names">
          <div class="deck__title" title={deck.title} data-testid="deck-title">
            {deck.title}
          </div>
          <div class="deck__line mono" data-testid="deck-line">
            {simple
              ? simpleDeckLine(deck.bpm, estimate.appliedGainDb)
              : deck.measured === false
                ? proDeckLine(deck.bpm, deck.format, null, null)
                : proDeckLine(deck.bpm, deck.format, deck.sourceLufs, shown)}
          </div>
        </div>
      </div>

      <button
        type="button"
        class="deck__compare-toggle"
        aria-expanded={compareOpen}
        onClick={(event) => {
          event.stopPropagation();
          setCompareOpen(!compareOpen);
        }}
      >
        Compare
      </button>
      {compareOpen && (
        <div onClick={(event) => event.stopPropagation()}>
          <CompareDrawer deck={deck} estimate={estimate} ceilingDbtp={ceilingDbtp} targetLufs={targetLufs} />
        </div>
      )}

      <div class="deck__flags">
        <span class={`deck__clip${deck.clipped ? " deck__clip--on" : ""}`} data-testid="deck-clip">
          {deck.clipped ? "OVER" : "CLIP"}
        </span>
        <span class="deck__dr mono">DR {deck.crestFactor.toFixed(1)}dB</span>
      </div>

      <div class="deck__levels">
        <DeckMeter deck={deck} ceilingDbtp={ceilingDbtp} simple={simple} />
        <div class="fader-box" onClick={(event) => event.stopPropagation()}>
          <Fader
            valueDb={deck.faderDb}
            label={`CH ${number} fader`}
            testId="deck-fader"
            onChange={(db) => controller.setFader(deck.id, db)}
          />
        </div>
      </div>

      <div class="deck__readouts">
        <div class="readout">
          <span class="readout__label">PEAK</span>
          <span
            class={`readout__value mono tone-${peakTone(peak)}`}
            data-testid="deck-peak-readout"
            data-peak-db={peak.toFixed(2)}
          >
            {peakReadout(peak)}
          </span>
        </div>
        <div class="readout">
          <span class="readout__label">FADER</span>
          <span class="readout__value mono" data-testid="deck-fader-readout">
            {faderReadout(deck.faderDb)}
          </span>
        </div>
      </div>

      <div class="deck__buttons">
        <button
          type="button"
          class={`pad pad--cue${deck.solo ? " pad--on" : ""}`}
          aria-pressed={deck.solo}
          data-testid="deck-cue"
          onClick={(event) => {
            event.stopPropagation();
            controller.toggleCue(deck.id);
          }}
        >
          CUE
        </button>
        <button
          type="button"
          class={`pad pad--mute${deck.muted ? " pad--on" : ""}`}
          aria-pressed={deck.muted}
          data-testid="deck-mute"
          onClick={(event) => {
            event.stopPropagation();
            controller.toggleMute(deck.id);
          }}
        >
          MUTE
        </button>
      </div>
      <div class="deck__phrases">
        {PHRASE_BUTTONS.map(({ mode: phrase, label }) => (
          <button
            key={phrase}
            type="button"
            class={`pad pad--phrase${deck.phraseMode === phrase ? " pad--on" : ""}`}
            aria-pressed={deck.phraseMode === phrase}
            data-testid={`deck-phrase-${phrase}`}
            onClick={(event) => {
              event.stopPropagation();
              controller.setDeckPhrase(deck.id, deck.phraseMode === phrase ? "auto" : phrase);
            }}
          >
            {label}
          </button>
        ))}
      </div>

      {dropHover && (
        <div class="deck__drop" aria-hidden="true">
          <strong>{dropOnDeckLabel(deck.deckNumber)}</strong>
          <span>{DROP_FORMATS_HINT}</span>
        </div>
      )}
    </section>
  );
}
