// The results of the last batch on the Library screen, from its end until it
// is dismissed or the next batch starts: the tracks counted by verdict, the
// DJ loudness of the batch before and after on one LUFS axis with the target
// marked (the spread the batch closed), "Open folder" and "Export…". It sits
// under the track table, which gives it the room (the inspector beside the
// table keeps its height); in short windows, where the table keeps its rows,
// a compact form of it sits in the import status bar instead.

import { useMemo } from "preact/hooks";
import { showBatchResults } from "../../app/actions";
import { exportAudit } from "../../audit/exportAudit";
import { openDestinationFolder } from "../../audit/openDestination";
import {
  countsText,
  countText,
  loudnessPairs,
  loudnessTexts,
  RESULT_CATEGORIES,
  resultCounts,
  resultLabel,
  stripAxis,
  stripMarks,
  stripX,
  type BatchResults,
  type LoudnessPair,
  type ResultCategory,
} from "../../format/batchResults";
import { formatSetting } from "../../format/display";
import { trackCountText } from "../../format/track";
import type { AppState } from "../../state/appState";
import { useApp, useAppState } from "../appContext";
import { IconClose, IconFolderOpen } from "../icons";
import { BATCH_LEVEL_IN_STATUS_BAR_QUERY } from "./BatchLevel";
import { useMediaQuery } from "./useMediaQuery";
import "../../styles/batchResults.css";

export const OPEN_FOLDER_LABEL = "Open folder";
export const EXPORT_LABEL = "Export…";
export const DISMISS_TITLE = "Dismiss the batch results";
export const SHOW_RESULTS_TITLE = "Show how the last batch came out";

const CATEGORY_TONE: Record<ResultCategory, string> = {
  verified: "good",
  withNotes: "warn",
  missedTarget: "warn",
  failed: "bad",
  cancelled: "muted",
};

/** The panel where it belongs in this window: `place` is the caller's. */
export function BatchResultsSlot({ place }: { place: "library" | "status-bar" }) {
  const inStatusBar = useMediaQuery(BATCH_LEVEL_IN_STATUS_BAR_QUERY);
  return inStatusBar === (place === "status-bar") ? <BatchResultsPanel compact={inStatusBar} /> : null;
}

/** There are results to show: a batch ended and the library was not emptied since. */
export function hasBatchResults(s: AppState): boolean {
  return s.batchResults !== null && s.batchResults.tracks.length > 0 && s.tracks.length > 0;
}

/** Whether the panel is on screen (somewhere): the status bar gives it the batch level line's place. */
export function useBatchResultsShown(): boolean {
  return useAppState((s) => s.batchResultsShown && hasBatchResults(s));
}

interface StripSize {
  width: number;
  height: number;
  /** Centre lines of the two rows of marks and their half height. */
  beforeY: number;
  afterY: number;
  half: number;
  /** Baseline of the axis labels; null: no labels. */
  labelsY: number | null;
}

const FULL_STRIP: StripSize = { width: 300, height: 58, beforeY: 12, afterY: 32, half: 6, labelsY: 54 };
const COMPACT_STRIP: StripSize = { width: 120, height: 26, beforeY: 7, afterY: 19, half: 4, labelsY: null };
const STRIP_PADDING = 10;
/** Axis labels closer than this to the target's label give way to it, px. */
const LABEL_CLEARANCE = 26;

function LoudnessStrip({
  pairs,
  targetLufs,
  size,
  label,
}: {
  pairs: readonly LoudnessPair[];
  targetLufs: number;
  size: StripSize;
  label: string;
}) {
  const geometry = { left: STRIP_PADDING, width: size.width - 2 * STRIP_PADDING };
  const axis = stripAxis(pairs, targetLufs);
  const marks = stripMarks(pairs, axis, geometry);
  const targetX = stripX(axis, targetLufs, geometry);
  const top = size.beforeY - size.half - 2;
  const bottom = size.afterY + size.half + 2;
  return (
    <svg
      class="results-strip"
      width={size.width}
      height={size.height}
      viewBox={`0 0 ${size.width} ${size.height}`}
      role="img"
      aria-label={label}
      data-testid="batch-results-strip"
      data-axis={`${axis.lowLufs} ${axis.highLufs}`}
    >
      <title>{label}</title>
      <line class="results-strip__rail" x1={geometry.left} x2={geometry.left + geometry.width} y1={size.beforeY} y2={size.beforeY} />
      <line class="results-strip__rail" x1={geometry.left} x2={geometry.left + geometry.width} y1={size.afterY} y2={size.afterY} />
      {marks.map((mark) => (
        <line
          key={`${mark.id}-path`}
          class="results-strip__path"
          x1={mark.beforeX}
          y1={size.beforeY + size.half}
          x2={mark.afterX}
          y2={size.afterY - size.half}
        />
      ))}
      <line class="results-strip__target" x1={targetX} x2={targetX} y1={top} y2={bottom} data-testid="batch-results-target" data-x={targetX.toFixed(1)} />
      {marks.map((mark) => (
        <g key={mark.id} data-testid="batch-results-mark" data-before-x={mark.beforeX.toFixed(1)} data-after-x={mark.afterX.toFixed(1)}>
          <title>{mark.label}</title>
          <line class="results-strip__before" x1={mark.beforeX} x2={mark.beforeX} y1={size.beforeY - size.half} y2={size.beforeY + size.half} />
          <line class="results-strip__after" x1={mark.afterX} x2={mark.afterX} y1={size.afterY - size.half} y2={size.afterY + size.half} />
        </g>
      ))}
      {size.labelsY !== null && (
        <g class="results-strip__labels">
          {axis.ticks
            .filter((tick) => Math.abs(stripX(axis, tick, geometry) - targetX) >= LABEL_CLEARANCE)
            .map((tick) => (
              <text key={tick} x={stripX(axis, tick, geometry)} y={size.labelsY!} text-anchor="middle">
                {tick}
              </text>
            ))}
          <text class="results-strip__target-label" x={targetX} y={size.labelsY} text-anchor="middle">
            {formatSetting(targetLufs)}
          </text>
        </g>
      )}
    </svg>
  );
}

function Counts({ results, compact }: { results: BatchResults; compact: boolean }) {
  const counts = resultCounts(results);
  // The compact form names only what happened.
  const shown = RESULT_CATEGORIES.filter((category) => !compact || counts[category] > 0);
  return (
    <ul class="results-counts" aria-label="Tracks by verdict" title={countsText(counts)}>
      {shown.map((category) => (
        <li
          key={category}
          class={`results-count results-count--${CATEGORY_TONE[category]}${counts[category] === 0 ? " results-count--zero" : ""}`}
          data-testid="batch-results-count"
          data-category={category}
          data-count={counts[category]}
          aria-label={countText(category, counts[category])}
        >
          <span class="results-count__n mono">{counts[category]}</span> {resultLabel(category)}
        </li>
      ))}
    </ul>
  );
}

export function BatchResultsPanel({ compact }: { compact: boolean }) {
  const ctx = useApp();
  const shown = useBatchResultsShown();
  const results = useAppState((s) => s.batchResults);
  const destination = useAppState((s) => s.destinationDir);
  const hasTracks = useAppState((s) => s.tracks.length > 0);
  const pairs = useMemo(() => (results === null ? [] : loudnessPairs(results)), [results]);
  const texts = useMemo(() => loudnessTexts(pairs), [pairs]);
  if (!shown || results === null) return null;
  const hasDestination = destination.trim() !== "";
  const target = `Target ${formatSetting(results.targetLufs)} LUFS`;
  const stripLabel = `DJ loudness of each track before and after: ${texts.summary} · ${target}`;

  return (
    <section
      class={`batch-results${compact ? " batch-results--compact" : ""}`}
      aria-label="Batch results"
      data-testid="batch-results"
    >
      <div class="batch-results__summary">
        {!compact && (
          <span class="batch-results__title" data-testid="batch-results-title">
            Last batch · {trackCountText(results.tracks.length)}
          </span>
        )}
        <Counts results={results} compact={compact} />
      </div>
      {pairs.length > 0 ? (
        <div class="batch-results__loudness">
          <LoudnessStrip
            pairs={pairs}
            targetLufs={results.targetLufs}
            size={compact ? COMPACT_STRIP : FULL_STRIP}
            label={stripLabel}
          />
          {!compact && (
            <div class="batch-results__spreads mono">
              <span class="batch-results__before" data-testid="batch-results-before">
                {texts.before}
              </span>
              <span class="batch-results__after" data-testid="batch-results-after">
                {texts.after}
              </span>
            </div>
          )}
        </div>
      ) : (
        <span class="batch-results__none muted" data-testid="batch-results-none">
          {texts.summary}
        </span>
      )}
      <div class="batch-results__actions">
        <button
          type="button"
          class="button button--small batch-results__open"
          title={hasDestination ? `${OPEN_FOLDER_LABEL}: ${destination}` : OPEN_FOLDER_LABEL}
          aria-label={OPEN_FOLDER_LABEL}
          disabled={!hasDestination}
          data-testid="batch-results-open-folder"
          onClick={() => void openDestinationFolder(ctx)}
        >
          <IconFolderOpen size={14} />
          {!compact && <span>{OPEN_FOLDER_LABEL}</span>}
        </button>
        <button
          type="button"
          class="button button--small"
          title="Export the audit of the library as CSV"
          disabled={!hasTracks}
          data-testid="batch-results-export"
          onClick={() => void exportAudit(ctx, "csv")}
        >
          {EXPORT_LABEL}
        </button>
        <button
          type="button"
          class="icon-button icon-button--small"
          title={DISMISS_TITLE}
          aria-label={DISMISS_TITLE}
          data-testid="batch-results-dismiss"
          onClick={() => showBatchResults(ctx, false)}
        >
          <IconClose size={14} />
        </button>
      </div>
    </section>
  );
}
