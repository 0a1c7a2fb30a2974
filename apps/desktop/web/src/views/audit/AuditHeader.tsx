// Heading of the Audit screen with its four actions.

import {
  AUDIT_HEADING,
  AUDIT_LEAD,
  EXPORT_CSV_LABEL,
  EXPORT_DJ_LABEL,
  EXPORT_JSON_LABEL,
  OPEN_DESTINATION_LABEL,
  retryAllLabel,
} from "../../audit/texts";

interface AuditHeaderProps {
  retryable: number;
  retryDisabled: boolean;
  hasDestination: boolean;
  hasTracks: boolean;
  onRetryAll(): void;
  onOpenDestination(): void;
  onExportJson(): void;
  onExportCsv(): void;
  hasOutputs: boolean;
  onExportDj(): void;
}

export function AuditHeader(props: AuditHeaderProps) {
  return (
    <div class="audit-head">
      <div class="audit-head__text">
        <h1 class="screen__title">{AUDIT_HEADING}</h1>
        <p class="audit-head__lead muted">{AUDIT_LEAD}</p>
      </div>
      <div class="audit-head__actions">
        {props.retryable > 0 && (
          <button
            type="button"
            class="button audit-button--danger"
            data-testid="audit-retry-all"
            disabled={props.retryDisabled}
            onClick={props.onRetryAll}
          >
            {retryAllLabel(props.retryable)}
          </button>
        )}
        <button
          type="button"
          class="button"
          data-testid="audit-open-destination"
          disabled={!props.hasDestination}
          onClick={props.onOpenDestination}
        >
          {OPEN_DESTINATION_LABEL}
        </button>
        <button
          type="button"
          class="button"
          data-testid="audit-export-dj"
          disabled={!props.hasOutputs}
          onClick={props.onExportDj}
        >
          {EXPORT_DJ_LABEL}
        </button>
        <button
          type="button"
          class="button"
          data-testid="audit-export-json"
          disabled={!props.hasTracks}
          onClick={props.onExportJson}
        >
          {EXPORT_JSON_LABEL}
        </button>
        <button
          type="button"
          class="button button--primary"
          data-testid="audit-export-csv"
          disabled={!props.hasTracks}
          onClick={props.onExportCsv}
        >
          {EXPORT_CSV_LABEL}
        </button>
      </div>
    </div>
  );
}
