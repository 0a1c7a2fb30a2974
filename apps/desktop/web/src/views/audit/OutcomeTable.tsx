// The outcome table: one row per track of the chosen filter, in library
// order, with the stage, each verification check and, where the library has
// failed or cancelled tracks, the Retry column.

import { checkLabel, methodLabel } from "../../audit/djLabels";
import { errorOf, methodOf, NO_VALUE } from "../../audit/fields";
import { isRetryable } from "../../audit/summary";
import { ACTIONS_COLUMN, RETRY_LABEL, TABLE_COLUMNS } from "../../audit/texts";
import type { CheckStatus, LibraryTrack } from "../../client/types";
import { formatTruePeak, timingText } from "../../format/display";
import { findings } from "../../verdict/findings";
import { trackVerdict } from "../../verdict/verdict";
import { Badge, checkTone, stageTone, timingTone } from "./StatusBadge";

interface OutcomeTableProps {
  tracks: readonly LibraryTrack[];
  /** Show the Actions column (the library holds failed or cancelled tracks). */
  showActions: boolean;
  /** Retry is refused while a batch runs or starts. */
  retryDisabled: boolean;
  onRetry(trackId: string): void;
}

function CheckCell({ status }: { status: CheckStatus | undefined }) {
  return (
    <td>
      {status === undefined ? (
        <span class="muted">{NO_VALUE}</span>
      ) : (
        <Badge tone={checkTone(status)} text={checkLabel(status)} title={status} />
      )}
    </td>
  );
}

function TrackCell({ track }: { track: LibraryTrack }) {
  const verdict = trackVerdict(track);
  // Before processing the plan's lines are what there is to say.
  const planLines = track.verification === undefined ? findings(track.plan?.warnings) : [];
  const warnings = [...verdict.warnings, ...planLines.filter((line) => line.kind === "warning")];
  const notes = [...verdict.notes, ...planLines.filter((line) => line.kind === "note")];
  const method = methodOf(track);
  const error = errorOf(track);
  return (
    <td class="audit-track">
      <div class="audit-track__name" title={track.source.path}>
        {track.source.fileName}
      </div>
      {verdict.reason !== null && verdict.kind !== "Failed" && (
        <div class={`audit-track__reason audit-track__reason--${verdict.tone}`} data-testid="audit-reason">
          {verdict.reason.text}
        </div>
      )}
      {method !== null && (
        <div class="audit-track__notes" title={method} data-testid="audit-method">
          {methodLabel(method, track.source)}
        </div>
      )}
      {warnings.map((line) => (
        <div key={line.raw} class="audit-track__warning" title={line.raw} data-testid="audit-warning">
          {line.text}
        </div>
      ))}
      {notes.map((line) => (
        <div key={line.raw} class="audit-track__note" title={line.raw} data-testid="audit-note">
          {line.text}
        </div>
      ))}
      {/* Not written: the reason words the error (the error itself in the tooltip). */}
      {verdict.kind === "Failed" && verdict.reason !== null ? (
        <div class="audit-track__error" title={error ?? undefined} data-testid="audit-reason">
          {verdict.reason.text}
        </div>
      ) : (
        error !== null && <div class="audit-track__error">{error}</div>
      )}
    </td>
  );
}

/** The status word of the track's verdict; before processing, its stage. */
function StageCell({ track }: { track: LibraryTrack }) {
  const verdict = trackVerdict(track);
  const processed = verdict.loudness !== null;
  return (
    <td>
      <Badge
        tone={processed ? verdict.tone : stageTone(track.stage)}
        text={verdict.kind === "Pending" ? track.stage : verdict.label}
      />
    </td>
  );
}

function TruePeakCell({ track }: { track: LibraryTrack }) {
  const v = track.verification;
  if (v === undefined) {
    return (
      <td>
        <span class="muted">{NO_VALUE}</span>
      </td>
    );
  }
  const peak = v.outputTruePeakDbtp;
  const known = typeof peak === "number" && Number.isFinite(peak);
  return (
    <td>
      <span class="audit-peak">
        <Badge tone={checkTone(v.truePeakCompliant)} text={checkLabel(v.truePeakCompliant)} title={v.truePeakCompliant} />
        <span class={known ? "mono" : "mono muted"}>
          {known ? formatTruePeak(peak) : NO_VALUE}
        </span>
      </span>
    </td>
  );
}

function OutcomeRow(props: OutcomeTableProps & { track: LibraryTrack }) {
  const { track, showActions, retryDisabled, onRetry } = props;
  const v = track.verification;
  const timing = v?.timingAlignment ?? "NotChecked";
  return (
    <tr data-testid="audit-row" data-track-id={track.id}>
      <TrackCell track={track} />
      <StageCell track={track} />
      <CheckCell status={v?.outputDecodable} />
      <CheckCell status={v?.frameCountMatch} />
      <CheckCell status={v?.metadataPreservation} />
      <td>
        <Badge tone={timingTone(timing)} text={checkLabel(timing)} title={timing} />
        {v && v.timingAlignment === "Failed" && (
          <span class="mono audit-timing" data-testid="audit-timing">
            {" "}
            {timingText(v)}
          </span>
        )}
      </td>
      <TruePeakCell track={track} />
      {showActions && (
        <td class="audit-table__actions">
          {isRetryable(track) && (
            <button
              type="button"
              class="button audit-button--small"
              data-testid="audit-retry"
              data-track-id={track.id}
              disabled={retryDisabled}
              onClick={() => onRetry(track.id)}
            >
              {RETRY_LABEL}
            </button>
          )}
        </td>
      )}
    </tr>
  );
}

export function OutcomeTable(props: OutcomeTableProps) {
  return (
    <div class="audit-table-wrap">
      <table class="audit-table" data-testid="audit-table">
        <thead>
          <tr>
            {TABLE_COLUMNS.map((column) => (
              <th key={column} scope="col">
                {column}
              </th>
            ))}
            {props.showActions && (
              <th scope="col" class="audit-table__actions">
                {ACTIONS_COLUMN}
              </th>
            )}
          </tr>
        </thead>
        <tbody>
          {props.tracks.map((track) => (
            <OutcomeRow key={track.id} {...props} track={track} />
          ))}
        </tbody>
      </table>
    </div>
  );
}
