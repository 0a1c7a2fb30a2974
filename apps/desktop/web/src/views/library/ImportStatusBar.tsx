// The import status bar under the library: what the import queue is doing,
// its progress, and a polite announcement for screen readers. It is the only
// part of the Library screen that re-renders for import progress messages.

import { cancelImport, importProgressPercent } from "../../app/actions";
import {
  importAnnouncement,
  importIcon,
  importProgressLine,
  importRightText,
  importSecondText,
  importTitle,
} from "../../format/importStatus";
import {
  batchAnnouncement,
  batchStatusTitle,
  remainingText,
  tracksDoneText,
  type BatchFigures,
} from "../../format/batchProgress";
import { useApp, useAppState } from "../appContext";
import { showBatchResults } from "../../app/actions";
import { BatchLevelSlot } from "./BatchLevel";
import { BatchResultsSlot, hasBatchResults, SHOW_RESULTS_TITLE, useBatchResultsShown } from "./BatchResults";
import { useBatchFigures } from "./useBatchFigures";
import { IconWarning } from "../icons";
import "../../styles/library.css";

export const IMPORT_CANCEL_TITLE = "Cancel track analysis and background scan";

function IconCheck() {
  return (
    <svg width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2.2"
      stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">
      <path d="M20 6 9 17l-5-5" />
    </svg>
  );
}

/** The bar while a batch runs: tracks done, the share of the audio done and the time left. */
function BatchStatus({ figures }: { figures: BatchFigures }) {
  const cancelling = useAppState((s) => s.cancelling);
  return (
    <div class="import-status" data-testid="import-status" data-phase="processing">
      <span class="import-status__icon import-status__icon--spinner" data-icon="spinner">
        <span class="spinner" aria-hidden="true" />
      </span>
      <div class="import-status__texts">
        <span class="import-status__title" data-testid="import-status-title">
          {batchStatusTitle(cancelling)}
        </span>
        <span class="import-status__detail mono" data-testid="import-status-detail">
          {tracksDoneText(figures)} done
        </span>
      </div>
      <div class="import-status__right">
        <span class="import-status__current" data-testid="batch-remaining">
          {remainingText(figures.remainingSeconds)}
        </span>
        <span class="import-status__percent mono" data-testid="import-status-percent">
          {figures.percent}%
        </span>
      </div>
      <div class="import-status__line" aria-hidden="true">
        <div class="import-status__fill" style={{ width: `${figures.percent}%` }} />
      </div>
      <div class="visually-hidden" role="status" aria-live="polite" data-testid="import-announcement">
        {batchAnnouncement(figures, cancelling)}
      </div>
    </div>
  );
}

export function ImportStatusBar() {
  const figures = useBatchFigures();
  return figures === null ? <ImportProgressStatus /> : <BatchStatus figures={figures} />;
}

function ImportProgressStatus() {
  const ctx = useApp();
  const status = useAppState((s) => s.importStatus);
  const recentActivity = useAppState((s) => s.recentActivity);
  const lastBatchCount = useAppState((s) => s.lastBatchCount);
  // "Last batch" brings back the results panel once it was dismissed.
  const hasResults = useAppState(hasBatchResults);
  const resultsShown = useBatchResultsShown();

  const icon = importIcon(status);
  const percent = importProgressPercent(status);
  const line = importProgressLine(status);
  const right = importRightText(status, recentActivity);

  return (
    <div class="import-status" data-testid="import-status" data-phase={status.phase}>
      <span class={`import-status__icon import-status__icon--${icon}`} data-icon={icon}>
        {icon === "spinner" ? (
          <span class="spinner" aria-hidden="true" />
        ) : icon === "warning" ? (
          <IconWarning size={16} />
        ) : (
          <IconCheck />
        )}
      </span>
      <div class="import-status__texts">
        <span class="import-status__title" data-testid="import-status-title">
          {importTitle(status)}
        </span>
        {status.phase === "idle" && hasResults && !resultsShown ? (
          <button
            type="button"
            class="import-status__detail import-status__link mono"
            title={SHOW_RESULTS_TITLE}
            data-testid="import-status-detail"
            onClick={() => showBatchResults(ctx, true)}
          >
            {importSecondText(status, lastBatchCount)}
          </button>
        ) : (
          <span class="import-status__detail mono" data-testid="import-status-detail">
            {importSecondText(status, lastBatchCount)}
          </span>
        )}
      </div>
      {resultsShown ? <BatchResultsSlot place="status-bar" /> : <BatchLevelSlot place="status-bar" />}
      <div class="import-status__right">
        <span
          class={`import-status__current${right.kind === "previous-error" ? " value--amber" : ""}`}
          data-testid={right.kind === "activity" ? "recent-activity" : "import-status-current"}
          title={right.text}
        >
          {right.text}
        </span>
        {status.queued > 0 && (
          <span class="import-status__queued mono" data-testid="import-status-queued">
            {status.queued} queued
          </span>
        )}
        {percent !== null && (
          <span class="import-status__percent mono" data-testid="import-status-percent">
            {percent}%
          </span>
        )}
        {status.busy && (
          <button
            type="button"
            class="button button--small"
            title={IMPORT_CANCEL_TITLE}
            data-testid="import-cancel"
            onClick={() => cancelImport(ctx)}
          >
            Cancel
          </button>
        )}
      </div>
      {line.kind !== "hidden" && (
        <div
          class={
            line.kind === "indeterminate"
              ? "import-status__line import-status__line--indeterminate"
              : "import-status__line"
          }
          aria-hidden="true"
        >
          <div
            class="import-status__fill"
            style={line.kind === "determinate" ? { width: `${line.percent}%` } : undefined}
          />
        </div>
      )}
      <div class="visually-hidden" role="status" aria-live="polite" data-testid="import-announcement">
        {importAnnouncement(status)}
      </div>
    </div>
  );
}
