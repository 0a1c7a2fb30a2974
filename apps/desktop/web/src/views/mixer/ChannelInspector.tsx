// The channel inspector: the selected deck's loudness calibration, its trim
// and audition switch, and "Replace Track".

import type { MixerController } from "../../mixer/controller";
import { deckEstimate, shownLoudness, type MixerChannel } from "../../mixer/deck";
import { TRIM_MAX_DB, TRIM_MIN_DB, TRIM_STEP_DB } from "../../mixer/levels";
import { loudnessBarPercent } from "../../mixer/meterLayout";
import { deckLabelNumber, INSPECTOR_EMPTY } from "../../mixer/texts";
import { formatGain, formatLoudness, formatSetting, formatSigned, formatTruePeak } from "../../format/display";
import { modeLabel } from "../../app/texts";
import { useAppState } from "../appContext";

const SCALE = [-24, -18, -12, -6, 0];

/** Where the gain figure comes from: the output's own plan, or the estimate for today's settings. */
function gainSourceTitle(deck: MixerChannel): string {
  const made = deck.outputPlan;
  if (made === undefined) {
    return "Estimated for the current target, ceiling and mode; processing plans the exact gain.";
  }
  return `The gain the output file was made with: ${modeLabel(made.mode)}, target ${formatSetting(made.targetLufs)} LUFS, ceiling ${formatSetting(made.ceilingDbtp)} dBTP.`;
}

export function ChannelInspector({ controller, deck, simple }: {
  controller: MixerController;
  deck: MixerChannel | null;
  simple: boolean;
}) {
  const targetLufs = useAppState((s) => s.targetLufs);
  const ceilingDbtp = useAppState((s) => s.ceilingDbtp);
  const mode = useAppState((s) => s.mode);

  if (deck === null) {
    return (
      <div class="inspector inspector--empty" data-testid="channel-inspector">
        <p class="muted">{INSPECTOR_EMPTY}</p>
      </div>
    );
  }

  const estimate = deckEstimate(deck, { targetLufs, ceilingDbtp, mode });
  const shown = shownLoudness(deck, estimate);
  return (
    <div class="inspector" data-testid="channel-inspector" data-deck-id={deck.id}>
      <div class="panel__head">
        <h2 class="panel__title">Channel Inspector</h2>
        <span class="chip mono">CH {deckLabelNumber(deck.deckNumber)}</span>
      </div>
      <div class="inspector__identity">
        <div class="inspector__title" title={deck.title}>
          {deck.title}
        </div>
        <div class="muted">{deck.artist}</div>
        <div class="muted mono">{deck.format}</div>
      </div>

      <div class="inspector__section">
        <div class="inspector__section-head">
          <span>Loudness (BS.1770-4)</span>
          <span class={`chip ${deck.normalized ? "chip--accent" : "chip--violet"}`} data-testid="inspector-audition">
            {deck.normalized ? "NORMALIZED" : "RAW SOURCE"}
          </span>
        </div>
        <div class="inspector__figure">
          <span>DJ Loudness:</span>
          <span class="mono" data-testid="inspector-loudness">{`${shown.toFixed(2)} LUFS`}</span>
        </div>
        <div class="loudness-bar">
          <div class="loudness-bar__fill" style={{ width: `${loudnessBarPercent(shown)}%` }} />
        </div>
        <div class="loudness-scale mono">
          {SCALE.map((value) => (
            <span key={value}>{value}</span>
          ))}
        </div>
        {!simple && (
          <>
            <div class="inspector__figure">
              <span>Source DJ Loudness:</span>
              <span class="mono">{formatLoudness(deck.sourceLufs)}</span>
            </div>
            <div class="inspector__figure">
              <span>Source True Peak (4x):</span>
              <span class="mono">{formatTruePeak(deck.sourceTruePeak)}</span>
            </div>
            <div class="inspector__figure" title={gainSourceTitle(deck)} data-testid="inspector-gain-row">
              <span>{deck.outputPlan !== undefined ? "Gain in Output File:" : "Applied Gain Plan:"}</span>
              <span class="mono" data-testid="inspector-gain">{formatGain(estimate.appliedGainDb)}</span>
            </div>
          </>
        )}
      </div>

      <div class="inspector__section">
        <div class="inspector__section-head">
          <span>Channel Trim &amp; Config</span>
          <button
            type="button"
            class="mini-button"
            data-testid="inspector-reset"
            onClick={() => controller.resetChannel(deck.id)}
          >
            Reset
          </button>
        </div>
        <label class="inspector__trim">
          <span>DJ Input Gain Trim</span>
          <input
            type="range"
            min={TRIM_MIN_DB}
            max={TRIM_MAX_DB}
            step={TRIM_STEP_DB}
            value={deck.trimDb}
            data-testid="inspector-trim"
            onInput={(event) => controller.setTrim(deck.id, Number((event.currentTarget as HTMLInputElement).value))}
          />
          <span class="mono">{`${formatSigned(deck.trimDb, 1, true)} dB`}</span>
        </label>
        <div class="inspector__buttons">
          <button
            type="button"
            class={`mini-button${deck.normalized ? " mini-button--on" : ""}`}
            aria-pressed={deck.normalized}
            data-testid="inspector-normalized"
            onClick={() => controller.setDeckNormalized(deck.id, !deck.normalized)}
          >
            {deck.normalized ? "Normalized: ON" : "Normalized: OFF"}
          </button>
          <button
            type="button"
            class="mini-button"
            data-testid="inspector-replace"
            onClick={() => void controller.pickFiles({ kind: "replace", deckId: deck.id })}
          >
            Replace Track
          </button>
        </div>
      </div>
    </div>
  );
}
