// One row of the track table. Rows are memoised on their props: a change of
// one track re-renders that row only, and nothing here reads the global state
// directly, so progress messages never reach the rows.

import type { JSX } from "preact";
import { memo } from "preact/compat";
import type { LibraryTrack } from "../../client/types";
import {
  formatContainerAndRate,
  formatDuration,
  formatGain,
  formatLoudness,
  formatSamplePeak,
  formatTruePeak,
} from "../../format/display";
import {
  analyzingLabel,
  outputTargetBadge,
  shortfallChipText,
  shortfallWarning,
  trackArtist,
  trackNameTooltip,
  trackTitle,
  visibleShortfall,
} from "../../format/track";
import { trackFolder } from "../../format/roots";
import { trackVerdict, type Verdict } from "../../verdict/verdict";
import { processingLabel } from "../../format/batchProgress";
import type { ColumnDef, ColumnId } from "./columns";
import { TrackArtwork } from "./TrackArtwork";
import { bpmText } from "../../mixer/texts";

export const REMOVE_TITLE = "Remove track from library";
export const REMOVE_DISABLED_TITLE = "Cannot remove tracks while processing is active";
export const READY_TITLE = "Ready to process";

/** Stable callbacks of the table; their identity never changes while the table lives. */
export interface RowHandlers {
  select(trackId: string): void;
  toggleChecked(trackId: string, shiftKey: boolean, input: HTMLInputElement): void;
  remove(trackId: string): void;
  toggleError(trackId: string, anchor: HTMLElement): void;
  keyDown(trackId: string, event: KeyboardEvent): void;
}

export interface TrackRowProps {
  track: LibraryTrack;
  /** 1-based position among the displayed rows, for assistive technology (the header is row 1). */
  rowIndex: number;
  columns: readonly ColumnDef[];
  template: string;
  inspected: boolean;
  tabbable: boolean;
  processing: boolean;
  targetLufs: number;
  /** The saved music roots, which the folder column reads relative to. */
  roots: readonly string[];
  errorOpen: boolean;
  handlers: RowHandlers;
}

function isFiniteNumber(value: number | null | undefined): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

/** The word and its reason (which check, by how much): the status cell's tooltip, whole where the cell cuts the word. */
function verdictTitle(verdict: Verdict): string | undefined {
  return verdict.reason === null ? undefined : `${verdict.label}: ${verdict.reason.text}`;
}

/** The verdict's word, with its reason in the tooltip. */
function VerdictWord({ verdict }: { verdict: Verdict }) {
  return (
    <span
      class={`stage stage--verified stage--${verdict.tone}`}
      data-verdict={verdict.kind}
      data-testid="verdict-word"
      title={verdictTitle(verdict)}
    >
      {verdict.label}
    </span>
  );
}

function StatusCell({
  track,
  targetLufs,
  errorOpen,
  handlers,
}: Pick<TrackRowProps, "track" | "targetLufs" | "errorOpen" | "handlers">) {
  switch (track.stage) {
    case "Completed":
    case "CompletedWithWarnings": {
      const badge = outputTargetBadge(track, targetLufs);
      return (
        <>
          <VerdictWord verdict={trackVerdict(track)} />
          {badge !== null && (
            <span class="chip chip--amber" title={badge.title} data-testid="output-target-badge">
              {badge.text}
            </span>
          )}
        </>
      );
    }
    case "UpToDate": {
      // Kept with a check that failed: that verdict, not "Up to date".
      const verdict = trackVerdict(track);
      if (verdict.kind !== "UpToDate") return <VerdictWord verdict={verdict} />;
      return (
        <span
          class="stage stage--verified"
          title="The output in the destination was made from this source with the current settings"
          data-testid="up-to-date-badge"
        >
          {verdict.label}
        </span>
      );
    }
    case "Processing": {
      const progress = track.progress;
      return (
        <span
          class="stage stage--busy stage--progress"
          data-testid="track-progress"
          data-stage={progress?.stage ?? "staging"}
        >
          <span class="spinner" aria-hidden="true" />
          {processingLabel(progress)}
          {progress !== undefined && (
            <span class="stage__bar" aria-hidden="true">
              <span class="stage__fill" style={{ width: `${Math.round(progress.percent)}%` }} />
            </span>
          )}
        </span>
      );
    }
    case "Analyzing":
      return (
        <span class="stage stage--busy">
          <span class="spinner" aria-hidden="true" />
          {analyzingLabel(track)}
        </span>
      );
    case "Queued":
      return <span class="stage stage--muted">Queued</span>;
    case "Cancelled":
      return <span class="stage stage--muted">Cancelled</span>;
    case "Failed": {
      const verdict = trackVerdict(track);
      return (
        <>
          <span class="stage stage--failed" title={verdictTitle(verdict)} data-testid="verdict-word">
            {verdict.label}
          </span>
          <button
            type="button"
            class="error-button"
            aria-expanded={errorOpen}
            aria-haspopup="true"
            data-testid="error-button"
            onClick={(event) => {
              event.stopPropagation();
              handlers.toggleError(track.id, event.currentTarget as HTMLElement);
            }}
          >
            <span aria-hidden="true">⚠</span> Error
          </button>
        </>
      );
    }
    case "Ready":
      return (
        <span class="stage stage--ready" title={READY_TITLE} aria-label={READY_TITLE} role="img">
          ✓
        </span>
      );
  }
}

function cell(id: ColumnId, props: TrackRowProps): JSX.Element {
  const { track, handlers } = props;
  const analysis = track.analysis;
  const title = trackTitle(track);
  switch (id) {
    case "select":
      return (
        <input
          type="checkbox"
          class="row-check"
          checked={track.selected}
          disabled={props.processing}
          aria-label={`Select ${title}`}
          onClick={(event) => {
            event.stopPropagation();
            handlers.toggleChecked(track.id, event.shiftKey, event.currentTarget as HTMLInputElement);
          }}
        />
      );
    case "track": {
      const artist = trackArtist(track);
      return (
        <div class="track-cell" title={trackNameTooltip(track)}>
          <TrackArtwork source={track.source} />
          <div class="track-cell__text">
            <span class="track-cell__title">{title}</span>
            {artist !== null && <span class="track-cell__artist">{artist}</span>}
          </div>
        </div>
      );
    }
    case "folder": {
      const folder = trackFolder(track.source.path, props.roots);
      return (
        <span title={folder.path}>
          {folder.label}
        </span>
      );
    }
    case "file":
      return <span title={track.source.fileName}>{track.source.fileName}</span>;
    case "format":
      return <span>{formatContainerAndRate(track.source.container, track.source.sampleRate)}</span>;
    case "duration":
      return <span>{formatDuration(track.source.durationSeconds)}</span>;
    case "integrated":
      return <span>{formatLoudness(analysis?.integratedLufs)}</span>;
    case "dj": {
      const value = analysis?.representativeDjLufs;
      return <span class={isFiniteNumber(value) ? "value--accent" : undefined}>{formatLoudness(value)}</span>;
    }
    case "samplePeak":
      return <span>{formatSamplePeak(analysis?.samplePeakDbfs)}</span>;
    case "truePeak": {
      const value = analysis?.truePeakDbtp;
      const over = isFiniteNumber(value) && value > 0;
      return <span class={over ? "value--over" : undefined}>{formatTruePeak(value)}</span>;
    }
    case "gain": {
      const plan = track.plan;
      if (plan === undefined) return <span class="muted">—</span>;
      const shortfall = visibleShortfall(track);
      const gain = plan.appliedGainDb;
      return (
        <span class="gain-cell">
          <span class={isFiniteNumber(gain) && gain < 0 ? "value--amber" : "value--green"}>
            {formatGain(gain)}
          </span>
          {shortfall !== null && (
            <span class="chip chip--amber" title={shortfallWarning(shortfall)} data-testid="shortfall-chip">
              {shortfallChipText(shortfall)}
            </span>
          )}
        </span>
      );
    }
    case "bpm": {
      const bpm = track.source.metadataSummary.bpm;
      return isFiniteNumber(bpm) ? <span>{bpmText(bpm)}</span> : <span class="muted">—</span>;
    }
    case "key": {
      const key = track.source.metadataSummary.key?.trim();
      return key ? <span>{key}</span> : <span class="muted">—</span>;
    }
    case "status":
      return (
        <div class="status-cell">
          <div class="status-cell__state" data-testid="status-label">
            <StatusCell {...props} />
          </div>
          <button
            type="button"
            class="icon-button icon-button--small icon-button--danger row-remove"
            disabled={props.processing}
            title={props.processing ? REMOVE_DISABLED_TITLE : REMOVE_TITLE}
            aria-label={props.processing ? REMOVE_DISABLED_TITLE : REMOVE_TITLE}
            data-testid="remove-track"
            onClick={(event) => {
              event.stopPropagation();
              handlers.remove(track.id);
            }}
          >
            ×
          </button>
        </div>
      );
  }
}

function TrackRowView(props: TrackRowProps) {
  const { track, handlers } = props;
  return (
    <div
      class={
        "track-row" +
        (props.inspected ? " track-row--inspected" : "") +
        (track.selected ? "" : " track-row--unchecked")
      }
      role="row"
      aria-rowindex={props.rowIndex}
      aria-selected={props.inspected}
      tabIndex={props.tabbable ? 0 : -1}
      style={{ gridTemplateColumns: props.template }}
      data-testid="track-row"
      data-track-id={track.id}
      data-stage={track.stage}
      onClick={() => handlers.select(track.id)}
      onKeyDown={(event) => handlers.keyDown(track.id, event)}
    >
      {props.columns.map((column) => (
        <div
          key={column.id}
          role="gridcell"
          class={`track-cell-box track-cell-box--${column.id}${column.numeric ? " mono" : ""}`}
          data-col={column.id}
        >
          {cell(column.id, props)}
        </div>
      ))}
    </div>
  );
}

export const TrackRow = memo(TrackRowView);
