// The Track Inspector beside the track table: the selected track's identity,
// source facts, measurements against the target, the proposed plan and the
// independent verification of its written output. Closed by its button or by
// Escape while no modal dialog is open; the waveform lane keeps its track.

import type { ComponentChildren } from "preact";
import { useEffect } from "preact/hooks";
import { isModalOpen } from "../../app/shortcuts";
import { checkLabel } from "../../audit/djLabels";
import type { AnalysisResult, LibraryTrack, OutputVerification, ProcessingPlan } from "../../client/types";
import {
  formatDuration,
  formatFileSize,
  formatGain,
  formatLoudness,
  formatSamplePeak,
  formatTruePeak,
  timingText,
} from "../../format/display";
import { displayPath } from "../../format/paths";
import type { AppStore } from "../../state/appState";
import { shortfallWarning, trackArtist, trackTitle, visibleShortfall } from "../../format/track";
import { useApp, useAppState } from "../appContext";
import { TrackArtwork } from "../library/TrackArtwork";
import { openComparison } from "./comparison";
import { trackById } from "./model";
import {
  ceilingBadge,
  channelsText,
  CLOSE_INSPECTOR_LABEL,
  COMPARE_WAVEFORMS_LABEL,
  FIELD,
  fingerprintText,
  frameCountText,
  INSPECTOR_HEADING,
  loudnessBadge,
  LOUDNESS_HEADING,
  METER_LABEL,
  METER_SCALE_LABELS,
  meterPeakTickPercent,
  meterPercent,
  meterTargetTitle,
  meterValueText,
  measuredAsText,
  MORE_MEASUREMENTS_LABEL,
  PLAN_HEADING,
  planModeText,
  reEncodingText,
  referenceValues,
  sampleRateText,
  SOURCE_PARAMETERS_HEADING,
  sourceFormatText,
  statusTone,
  VERDICT_TONES,
  VERIFICATION_HEADING,
  type InspectorTone,
  type VerificationBadge,
} from "./texts";
import { trackVerdict, type Verdict } from "../../verdict/verdict";
import "../../styles/inspector.css";

export interface TrackInspectorProps {
  trackId: string;
}

/** Closes the inspector; the waveform track stays. */
export function closeInspector(store: AppStore): void {
  store.set({ selectedTrackId: null });
}

export function TrackInspector({ trackId }: TrackInspectorProps) {
  const ctx = useApp();
  const track = useAppState((state) => trackById(state, trackId));

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || event.defaultPrevented) return;
      if (isModalOpen(document)) return;
      closeInspector(ctx.store);
    };
    document.addEventListener("keydown", onKeyDown);
    return () => document.removeEventListener("keydown", onKeyDown);
  }, [ctx]);

  if (track === undefined) return null;
  const reference = referenceValues(track.plan, track.verification);
  const artist = trackArtist(track);

  return (
    <div class="inspector" data-testid="track-inspector" data-track-id={trackId}>
      <header class="inspector__head">
        <h2 class="inspector__heading">{INSPECTOR_HEADING}</h2>
        <button
          type="button"
          class="icon-button icon-button--small"
          aria-label={CLOSE_INSPECTOR_LABEL}
          title={CLOSE_INSPECTOR_LABEL}
          data-testid="inspector-close"
          onClick={() => closeInspector(ctx.store)}
        >
          ×
        </button>
      </header>
      <button
        type="button"
        class="button button--small inspector__compare"
        data-testid="inspector-compare"
        onClick={() => openComparison(ctx, trackId)}
      >
        {COMPARE_WAVEFORMS_LABEL}
      </button>

      <section class="inspector__identity">
        <TrackArtwork source={track.source} size="large" />
        <h3 class="inspector__title" data-testid="inspector-title">
          {trackTitle(track)}
        </h3>
        {artist !== null && <p class="inspector__artist">{artist}</p>}
        <p class="inspector__path mono" data-testid="inspector-path" title={displayPath(track.source.path)}>
          {displayPath(track.source.path)}
        </p>
      </section>

      <SourceParameters track={track} />
      <LoudnessSection analysis={track.analysis} targetLufs={reference.targetLufs} />
      {track.plan !== undefined && <PlanSection track={track} plan={track.plan} />}
      {track.verification !== undefined && (
        <VerificationSection
          verification={track.verification}
          verdict={trackVerdict(track)}
          targetLufs={reference.targetLufs}
          ceilingDbtp={reference.ceilingDbtp}
        />
      )}
    </div>
  );
}

function Field({ label, children, testId }: { label: string; children: ComponentChildren; testId?: string }) {
  return (
    <div class="inspector__field" data-testid={testId}>
      <dt>{label}</dt>
      <dd>{children}</dd>
    </div>
  );
}

function SourceParameters({ track }: { track: LibraryTrack }) {
  const source = track.source;
  return (
    <details class="inspector__section" data-testid="inspector-source">
      <summary class="inspector__section-title">{SOURCE_PARAMETERS_HEADING}</summary>
      <dl class="inspector__fields">
        <Field label={FIELD.format}>{sourceFormatText(source)}</Field>
        <Field label={FIELD.sampleRate}>{sampleRateText(source.sampleRate)}</Field>
        <Field label={FIELD.channels}>{channelsText(source.channels)}</Field>
        <Field label={FIELD.duration}>{formatDuration(source.durationSeconds)}</Field>
        <Field label={FIELD.fileSize}>{formatFileSize(source.fileSizeBytes)}</Field>
        <Field label={FIELD.fingerprint}>
          <span class="mono" title={source.fingerprint}>
            {fingerprintText(source.fingerprint)}
          </span>
        </Field>
      </dl>
    </details>
  );
}

function StaticMeter({ valueLufs, targetLufs }: { valueLufs: number | null | undefined; targetLufs: number }) {
  const measured = typeof valueLufs === "number" && Number.isFinite(valueLufs);
  const fill = measured ? meterPercent(valueLufs) : 0;
  return (
    <div class="static-meter" data-testid="inspector-meter" data-fill={fill}>
      <div class="static-meter__label">
        <span>{METER_LABEL}</span>
        <span class="static-meter__value mono">{meterValueText(valueLufs)}</span>
      </div>
      <div class="static-meter__track" role="img" aria-label={`${METER_LABEL}: ${meterValueText(valueLufs)}`}>
        {measured && <div class="static-meter__fill" style={{ width: `${fill}%` }} />}
        {measured && <div class="static-meter__peak" style={{ left: `${meterPeakTickPercent(fill)}%` }} />}
        <div
          class="static-meter__target"
          style={{ left: `${meterPercent(targetLufs)}%` }}
          title={meterTargetTitle(targetLufs)}
          data-testid="inspector-meter-target"
        />
      </div>
      <div class="static-meter__scale mono" aria-hidden="true">
        {METER_SCALE_LABELS.map((label) => (
          <span key={label}>{label}</span>
        ))}
      </div>
    </div>
  );
}

function LoudnessSection({ analysis, targetLufs }: { analysis: AnalysisResult | undefined; targetLufs: number }) {
  const truePeak = analysis?.truePeakDbtp;
  const over = typeof truePeak === "number" && truePeak > 0;
  return (
    <section class="inspector__section" data-testid="inspector-loudness">
      <h3 class="inspector__section-title">{LOUDNESS_HEADING}</h3>
      <StaticMeter valueLufs={analysis?.representativeDjLufs} targetLufs={targetLufs} />
      <dl class="inspector__fields">
        <Field label={FIELD.djLoudness}>
          <span class="mono value--accent">{formatLoudness(analysis?.representativeDjLufs)}</span>
        </Field>
        <Field label={FIELD.truePeak}>
          <span class={over ? "mono value--over" : "mono"} data-testid="inspector-true-peak">
            {formatTruePeak(truePeak)}
          </span>
        </Field>
        {analysis && (
          <Field label={FIELD.measuredAs}>
            <span data-testid="inspector-measured-as">{measuredAsText(analysis)}</span>
          </Field>
        )}
      </dl>
      <details class="inspector__more">
        <summary>{MORE_MEASUREMENTS_LABEL}</summary>
        <dl class="inspector__fields">
          <Field label={FIELD.integrated}>
            <span class="mono">{formatLoudness(analysis?.integratedLufs)}</span>
          </Field>
          <Field label={FIELD.shortTermMax}>
            <span class="mono">{formatLoudness(analysis?.shortTermMaxLufs)}</span>
          </Field>
          <Field label={FIELD.samplePeak}>
            <span class="mono">{formatSamplePeak(analysis?.samplePeakDbfs)}</span>
          </Field>
        </dl>
      </details>
    </section>
  );
}

function PlanSection({ track, plan }: { track: LibraryTrack; plan: ProcessingPlan }) {
  const shortfall = visibleShortfall(track);
  return (
    <details class="inspector__section" data-testid="inspector-plan">
      <summary class="inspector__section-title">{PLAN_HEADING}</summary>
      <dl class="inspector__fields">
        <Field label={FIELD.mode}>{planModeText(plan.mode)}</Field>
        <Field label={FIELD.appliedGain}>
          <span class={plan.appliedGainDb >= 0 ? "mono value--green" : "mono value--amber"}>
            {formatGain(plan.appliedGainDb)}
          </span>
        </Field>
      </dl>
      {shortfall !== null && (
        <p class="inspector__warning" role="note">
          {shortfallWarning(shortfall)}
        </p>
      )}
      <dl class="inspector__fields">
        <Field label={FIELD.reEncoding}>{reEncodingText(plan.reEncodingRequired)}</Field>
      </dl>
    </details>
  );
}

function Badge({ tone, text, check }: { tone: InspectorTone; text: string; check?: string }) {
  return (
    <span
      class={`inspector-badge inspector-badge--${tone}`}
      data-tone={tone}
      data-testid={check === undefined ? undefined : "verification-badge"}
      data-check={check}
    >
      {text}
    </span>
  );
}

function VerificationSection({
  verification,
  verdict,
  targetLufs,
  ceilingDbtp,
}: {
  verification: OutputVerification;
  verdict: Verdict;
  targetLufs: number;
  ceilingDbtp: number;
}) {
  const badges: VerificationBadge[] = [ceilingBadge(verification, ceilingDbtp)];
  if (verdict.loudness !== null) badges.unshift(loudnessBadge(verdict.loudness, targetLufs));
  return (
    <section class="inspector__section" data-testid="inspector-verification">
      <h3 class="inspector__section-title">{VERIFICATION_HEADING}</h3>
      <div class="inspector__badges">
        {badges.map((badge) => (
          <Badge key={badge.check} tone={badge.tone} text={badge.text} check={badge.check} />
        ))}
      </div>
      <dl class="inspector__fields">
        <Field label={FIELD.outputDj}>
          <span class="mono">{formatLoudness(verification.outputRepresentativeDjLufs)}</span>
        </Field>
        <Field label={FIELD.outputTruePeak}>
          <span class="mono">{formatTruePeak(verification.outputTruePeakDbtp)}</span>{" "}
          <Badge
            tone={statusTone(verification.truePeakCompliant)}
            text={checkLabel(verification.truePeakCompliant)}
            check="truePeak"
          />
        </Field>
        <Field label={FIELD.frameCount}>
          <span class="mono">{frameCountText(verification)}</span>
        </Field>
        <Field label={FIELD.metadata}>
          <Badge
            tone={statusTone(verification.metadataPreservation)}
            text={checkLabel(verification.metadataPreservation)}
            check="metadata"
          />
        </Field>
        <Field label={FIELD.timing}>
          <Badge
            tone={statusTone(verification.timingAlignment)}
            text={checkLabel(verification.timingAlignment)}
            check="timing"
          />{" "}
          <span class="mono" data-testid="inspector-timing">
            {timingText(verification)}
          </span>
        </Field>
        <Field label={FIELD.status}>
          <Badge tone={VERDICT_TONES[verdict.tone]} text={verdict.label} check="status" />
          {verdict.reason !== null && (
            <span class="inspector__reason" data-testid="inspector-reason">
              {verdict.reason.text}
            </span>
          )}
        </Field>
      </dl>
      {verdict.warnings.length > 0 && (
        <ul class="inspector__findings" data-testid="inspector-warnings">
          {verdict.warnings.map((line) => (
            <li key={line.raw} class="inspector__warning" title={line.raw}>
              {line.text}
            </li>
          ))}
        </ul>
      )}
      {verdict.notes.length > 0 && (
        <ul class="inspector__findings" data-testid="inspector-notes">
          {verdict.notes.map((line) => (
            <li key={line.raw} class="inspector__note" title={line.raw}>
              {line.text}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
