// The Audit screen: the outcome of processing for the whole library, the
// verification checks of every track, retry of failed and cancelled tracks,
// the destination folder and the JSON and CSV exports. It always shows the
// current library, tracks imported after the last batch included.

import { useMemo, useState } from "preact/hooks";
import { retryAllFailed, retryTrack } from "../../app/actions";
import { exportAudit } from "../../audit/exportAudit";
import { openDestinationFolder } from "../../audit/openDestination";
import { auditCounts, filterPills, filterTracks, type AuditFilter } from "../../audit/summary";
import { OUTCOMES_HEADING } from "../../audit/texts";
import { isBatchBusy } from "../../state/appState";
import { useApp, useAppState } from "../appContext";
import { AuditHeader } from "../audit/AuditHeader";
import { DjExportDialog } from "../audit/DjExportDialog";
import { DjSoftwareNotes } from "../audit/DjSoftwareNotes";
import { FilterPills } from "../audit/FilterPills";
import { OutcomeTable } from "../audit/OutcomeTable";
import { SummaryCards } from "../audit/SummaryCards";
import "../../styles/audit.css";

export function AuditScreen() {
  const ctx = useApp();
  const tracks = useAppState((s) => s.tracks);
  const destinationDir = useAppState((s) => s.destinationDir);
  const busy = useAppState(isBatchBusy);
  // View state: every visit starts with all tracks.
  const [filter, setFilter] = useState<AuditFilter>("all");
  const [djExport, setDjExport] = useState(false);

  const counts = useMemo(() => auditCounts(tracks), [tracks]);
  const shown = useMemo(() => filterTracks(tracks, filter), [tracks, filter]);
  const hasOutputs = useMemo(
    () => tracks.some((track) => track.verification !== undefined && track.plan?.destinationPath),
    [tracks],
  );

  return (
    <div class="screen screen--audit" data-testid="audit-screen">
      <div class="screen__body audit">
        <AuditHeader
          retryable={counts.retryable}
          retryDisabled={busy}
          hasDestination={destinationDir.trim() !== ""}
          hasTracks={tracks.length > 0}
          onRetryAll={() => void retryAllFailed(ctx)}
          onOpenDestination={() => void openDestinationFolder(ctx)}
          onExportJson={() => void exportAudit(ctx, "json")}
          onExportCsv={() => void exportAudit(ctx, "csv")}
          hasOutputs={hasOutputs}
          onExportDj={() => setDjExport(true)}
        />
        {djExport && <DjExportDialog onClose={() => setDjExport(false)} />}

        <SummaryCards counts={counts} destinationDir={destinationDir} />

        <section class="audit-section">
          <div class="audit-section__head">
            <h2 class="audit-section__title">{OUTCOMES_HEADING}</h2>
            <FilterPills pills={filterPills(counts)} active={filter} onChange={setFilter} />
          </div>
          <OutcomeTable
            tracks={shown}
            showActions={counts.retryable > 0}
            retryDisabled={busy}
            onRetry={(trackId) => void retryTrack(ctx, trackId)}
          />
        </section>

        <DjSoftwareNotes />
      </div>
    </div>
  );
}
