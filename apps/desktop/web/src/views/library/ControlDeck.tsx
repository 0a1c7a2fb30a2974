// The control deck at the bottom of the Library screen: target loudness,
// peak ceiling, algorithm mode, destination and the Process / Cancel button.
// Every change goes through the drivers' settings change, which refuses it
// while processing runs; the controls mirror those refusals as disabled states.

import { useState } from "preact/hooks";
import {
  addFiles,
  addFolder,
  cancelProcessing,
  changeSettings,
  chooseDestinationFolder,
  isImportBusy,
  openFolder,
  setDestinationLayout,
  setReplaceOutdated,
  startProcessing,
} from "../../app/actions";
import { modeLabel } from "../../app/texts";
import type { DestinationLayout, ProcessingMode } from "../../client/types";
import { batchLine } from "../../format/batchProgress";
import { BatchLevelSlot, CommonLevelButton } from "./BatchLevel";
import { useBatchFigures } from "./useBatchFigures";
import { processingLine } from "../../format/batch";
import { formatSetting } from "../../format/display";
import { NOTHING_TO_PROCESS, nothingToProcessReason, processCount } from "../../format/track";
import { importFromDjSoftware } from "../../app/djSoftware";
import { useApp, useAppState } from "../appContext";
import { IconFolderOpen } from "../icons";
import { SHORT_LABELS_QUERY, useMediaQuery } from "./useMediaQuery";
import "../../styles/library.css";

export const TARGET_MIN_LUFS = -24;
export const TARGET_MAX_LUFS = -1;
export const TARGET_STEP_LU = 0.5;
export const TARGET_PRESETS_LUFS: readonly number[] = [-14, -12, -9, -6];

/** The ceiling choices; narrow windows show `short` and keep `label` in the tooltip. */
export const CEILING_OPTIONS: readonly { value: number; label: string; short: string }[] = [
  { value: -0.5, label: "-0.5 dBTP (Minimal Headroom)", short: "-0.5 dBTP" },
  { value: -1.0, label: "-1.0 dBTP (Universal Standard)", short: "-1.0 dBTP" },
  { value: -1.5, label: "-1.5 dBTP (Lossy Safeguard)", short: "-1.5 dBTP" },
  { value: -2.0, label: "-2.0 dBTP (Strict Broadcast)", short: "-2.0 dBTP" },
];

const MODES: readonly { mode: ProcessingMode; description: string; short: string }[] = [
  { mode: "PreserveDynamics", description: "Pure Linear Gain", short: "Preserve" },
  { mode: "MatchTarget", description: "Brickwall Limiter", short: "Match" },
];

const LAYOUTS: readonly { layout: DestinationLayout; label: string; short: string }[] = [
  { layout: "Flat", label: "Flat", short: "Flat" },
  { layout: "KeepFolderStructure", label: "Keep folder structure", short: "Folders" },
];

const REPLACE_OUTDATED_LABEL = "Replace outdated outputs";
const REPLACE_OUTDATED_SHORT = "Replace outdated";
const REPLACE_OUTDATED_TITLE =
  "Replace outdated outputs: replace Lumetra's own outputs of these sources that were made with another target, ceiling or mode, once the new output is verified";

function TargetCard({ locked, short }: { locked: boolean; short: boolean }) {
  const ctx = useApp();
  const target = useAppState((s) => s.targetLufs);
  // While the slider is dragged its value is only shown; the setting (and the
  // re-plan it starts) changes once, when the slider is released.
  const [draft, setDraft] = useState<number | null>(null);
  const shown = draft ?? target;

  const commit = (value: number) => {
    setDraft(null);
    if (Number.isFinite(value) && value !== target) changeSettings(ctx, { targetLufs: value });
  };

  return (
    <div class="deck-card" data-testid="target-card">
      <div class="deck-card__head">
        <span class="deck-card__label" title="Target loudness (DJ loudness, LUFS)">
          {short ? "TARGET" : "TARGET LOUDNESS"}
        </span>
        <span class="deck-card__value mono" data-testid="target-value">
          {formatSetting(shown)} LUFS
        </span>
      </div>
      <div class="deck-target-row">
        <input
          type="range"
          class="deck-slider"
          min={TARGET_MIN_LUFS}
          max={TARGET_MAX_LUFS}
          step={TARGET_STEP_LU}
          value={shown}
          disabled={locked}
          aria-label="Target loudness (LUFS)"
          aria-valuetext={`${formatSetting(shown)} LUFS`}
          data-testid="target-slider"
          onInput={(event) => setDraft(Number((event.currentTarget as HTMLInputElement).value))}
          onChange={(event) => commit(Number((event.currentTarget as HTMLInputElement).value))}
        />
        <CommonLevelButton locked={locked} />
      </div>
      <div class="deck-presets" role="group" aria-label="Target presets">
        {TARGET_PRESETS_LUFS.map((preset) => (
          <button
            type="button"
            key={preset}
            class="pill pill--mono"
            aria-pressed={target === preset}
            disabled={locked}
            data-testid="target-preset"
            data-value={preset}
            onClick={() => commit(preset)}
          >
            {formatSetting(preset)}
          </button>
        ))}
      </div>
    </div>
  );
}

function CeilingCard({ locked, short }: { locked: boolean; short: boolean }) {
  const ctx = useApp();
  const ceiling = useAppState((s) => s.ceilingDbtp);
  const chosen = CEILING_OPTIONS.find((option) => option.value === ceiling);
  return (
    <div class="deck-card" data-testid="ceiling-card">
      <div class="deck-card__head">
        <span class="deck-card__label">PEAK CEILING</span>
        <span class="badge badge--accent">4x Oversampled</span>
      </div>
      <select
        class="select"
        value={formatSetting(ceiling)}
        disabled={locked}
        aria-label="Peak ceiling"
        title={chosen?.label}
        data-testid="ceiling-select"
        onChange={(event) => {
          const value = Number((event.currentTarget as HTMLSelectElement).value);
          if (Number.isFinite(value)) changeSettings(ctx, { ceilingDbtp: value });
          // A refused change leaves the selector on the stored value.
          (event.currentTarget as HTMLSelectElement).value = formatSetting(ctx.store.get().ceilingDbtp);
        }}
      >
        {CEILING_OPTIONS.map((option) => (
          <option key={option.value} value={formatSetting(option.value)} title={option.label}>
            {short ? option.short : option.label}
          </option>
        ))}
      </select>
    </div>
  );
}

function ModeCard({ locked, short }: { locked: boolean; short: boolean }) {
  const ctx = useApp();
  const mode = useAppState((s) => s.mode);
  return (
    <div class="deck-card" data-testid="mode-card">
      <div class="deck-card__head">
        <span class="deck-card__label">ALGORITHM MODE</span>
      </div>
      <div class="mode-switch" role="group" aria-label="Algorithm mode">
        {MODES.map((option) => (
          <button
            type="button"
            key={option.mode}
            class="mode-switch__option"
            aria-pressed={mode === option.mode}
            disabled={locked}
            title={`${modeLabel(option.mode)}: ${option.description}`}
            aria-label={modeLabel(option.mode)}
            data-testid={`mode-${option.mode}`}
            onClick={() => {
              if (option.mode !== mode) changeSettings(ctx, { mode: option.mode });
            }}
          >
            <span class="mode-switch__name">{short ? option.short : modeLabel(option.mode)}</span>
            <span class="mode-switch__description">{option.description}</span>
          </button>
        ))}
      </div>
    </div>
  );
}

function ProcessingProgress() {
  const cancelling = useAppState((s) => s.cancelling);
  const percent = useAppState((s) => s.progressPercent);
  const figures = useBatchFigures();
  const shown = Math.max(0, Math.min(100, Math.round(figures?.percent ?? percent)));
  return (
    <div class="deck-progress" data-testid="processing-progress">
      <div class="deck-progress__text">
        <span>{processingLine(cancelling)}</span>
        {figures !== null && (
          <span class="deck-progress__detail mono" data-testid="batch-line">
            {batchLine(figures)}
          </span>
        )}
        <span class="mono" data-testid="processing-percent">
          {shown}%
        </span>
      </div>
      <div
        class="deck-progress__bar"
        role="progressbar"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={shown}
        aria-label="Batch progress"
      >
        <div class="deck-progress__fill" style={{ width: `${shown}%` }} />
      </div>
    </div>
  );
}

function DestinationCard({ onEditDestination, short }: { onEditDestination: () => void; short: boolean }) {
  const ctx = useApp();
  const destination = useAppState((s) => s.destinationDir);
  const processing = useAppState((s) => s.processing);
  const cancelling = useAppState((s) => s.cancelling);
  const planning = useAppState((s) => s.planning > 0);
  const importBusy = useAppState((s) => isImportBusy(s));
  const batchStarting = useAppState((s) => s.batchStarting);
  const trackCount = useAppState((s) => s.tracks.length);
  const count = useAppState((s) => processCount(s.tracks));
  const layout = useAppState((s) => s.destinationLayout);
  const replaceOutdated = useAppState((s) => s.replaceOutdated);
  const nothingReason = useAppState((s) =>
    s.tracks.length === 0 ? null : nothingToProcessReason(s.tracks, s.settingsRevision),
  );
  const nothing = !planning && nothingReason !== null;

  const processDisabled = trackCount === 0 || planning || importBusy || batchStarting || nothing;

  return (
    <div class="deck-card deck-card--destination" data-testid="destination-card">
      <div class="deck-card__head">
        <span class="deck-card__label">DESTINATION &amp; BATCH</span>
      </div>
      <div class="destination-row">
        <button
          type="button"
          class="destination-field mono"
          title={destination === "" ? "Choose Folder..." : destination}
          disabled={processing}
          data-testid="destination-field"
          onClick={onEditDestination}
        >
          {destination === "" ? "Choose Folder..." : destination}
        </button>
        <button
          type="button"
          class="button button--small"
          disabled={processing}
          data-testid="destination-change"
          onClick={() => void chooseDestinationFolder(ctx)}
        >
          Change
        </button>
        <button
          type="button"
          class="icon-button icon-button--small"
          title="Open destination folder"
          aria-label="Open destination folder"
          disabled={destination === ""}
          data-testid="destination-open"
          onClick={() => void openFolder(ctx, destination)}
        >
          <IconFolderOpen size={16} />
        </button>
      </div>
      <div class="destination-options">
        <label class="destination-option">
          <span>Layout</span>
          <select
            class="select"
            value={layout}
            title={`${LAYOUTS.find((option) => option.layout === layout)?.label ?? layout}: where outputs go inside the destination folder`}
            disabled={processing}
            data-testid="destination-layout"
            onChange={(event) =>
              setDestinationLayout(ctx, (event.currentTarget as HTMLSelectElement).value as DestinationLayout)
            }
          >
            {LAYOUTS.map((option) => (
              <option key={option.layout} value={option.layout} title={option.label}>
                {short ? option.short : option.label}
              </option>
            ))}
          </select>
        </label>
        <label class="destination-option" title={REPLACE_OUTDATED_TITLE}>
          <input
            type="checkbox"
            checked={replaceOutdated}
            disabled={processing}
            data-testid="replace-outdated"
            onChange={(event) => setReplaceOutdated(ctx, (event.currentTarget as HTMLInputElement).checked)}
          />
          <span>{short ? REPLACE_OUTDATED_SHORT : REPLACE_OUTDATED_LABEL}</span>
        </label>
      </div>
      <div class="batch-row">
        <button
          type="button"
          class="button"
          disabled={processing}
          data-testid="add-files-button"
          onClick={() => void addFiles(ctx)}
        >
          Files
        </button>
        <button
          type="button"
          class="button"
          disabled={processing}
          data-testid="add-folder-button"
          onClick={() => void addFolder(ctx)}
        >
          Folder
        </button>
        <button
          type="button"
          class="button batch-row__dj"
          disabled={processing}
          data-testid="import-dj-software-deck-button"
          title="Import from DJ Software… (rekordbox, Traktor, Serato, M3U playlists)"
          onClick={() => void importFromDjSoftware(ctx)}
        >
          Playlists
        </button>
        {processing ? (
          <button
            type="button"
            class="button button--danger process-button"
            disabled={cancelling}
            data-testid="cancel-button"
            onClick={() => cancelProcessing(ctx)}
          >
            {cancelling ? "Cancelling..." : "Cancel"}
          </button>
        ) : (
          <button
            type="button"
            class="button button--primary process-button"
            disabled={processDisabled}
            title={nothing ? nothingReason! : undefined}
            data-testid="process-button"
            onClick={() => void startProcessing(ctx)}
          >
            {planning ? "Planning..." : nothing ? NOTHING_TO_PROCESS : `Process (${count})`}
          </button>
        )}
      </div>
    </div>
  );
}

export interface ControlDeckProps {
  /** Opens the dialog in which the destination can be typed. */
  onEditDestination: () => void;
}

export function ControlDeck({ onEditDestination }: ControlDeckProps) {
  const simple = useAppState((s) => s.simpleMode);
  const processing = useAppState((s) => s.processing);
  const locked = useAppState((s) => s.processing || s.planning > 0);
  const short = useMediaQuery(SHORT_LABELS_QUERY);
  return (
    <div class="control-deck" data-testid="control-deck">
      <BatchLevelSlot place="deck" />
      <div class={`control-deck__cards${simple ? " control-deck__cards--simple" : ""}`}>
        <TargetCard locked={locked} short={short} />
        {!simple && <CeilingCard locked={locked} short={short} />}
        {!simple && <ModeCard locked={locked} short={short} />}
        <DestinationCard onEditDestination={onEditDestination} short={short} />
      </div>
      {processing && <ProcessingProgress />}
    </div>
  );
}
