// The waveform comparison dialog: the source and the processed output of one
// track on a shared amplitude scale and a shared time window, with zoom,
// panning, a time cursor and the ceiling reference on the output lane.
//
// Each opening uses one request id: the source envelope first, then the
// output's. The dialog restarts when the source path, its fingerprint or the
// output pass changes, and cancels its id on close. It is modal
// (aria-modal="true", which also pauses the window's shortcuts), keeps focus
// inside and gives it back to the opener on close, with Modal's focus trap.

import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import type { LibraryTrack } from "../../client/types";
import {
  binLengthSeconds,
  binPeakLevelAt,
  envelopeDuration,
  largestAbsoluteValue,
} from "../../waveform/envelope";
import { FULL_LANE_HEIGHT, SHORT_WINDOW_LANE_HEIGHT, WAVEFORM_COLORS } from "../../waveform/geometry";
import { ceilingAmplitude } from "../../waveform/levels";
import { ComparisonRequests, type ComparisonSnapshot, type WaveformFile } from "../../waveform/requests";
import { timeLabel, windowLabel } from "../../waveform/time";
import {
  BUTTON_PAN_STEP,
  canPanEarlier,
  canPanLater,
  comparisonWindow,
  INITIAL_VIEWPORT,
  panAfterDrag,
  panBy,
  timelineDuration,
  viewportAfterWheel,
  viewportKeyAction,
  zoomIn,
  zoomOut,
  ZOOM_LEVELS,
  type Viewport,
  type Zoom,
} from "../../waveform/viewport";
import { useApp, useAppState } from "../appContext";
import { trapTab, useDialogFocus } from "../Modal";
import { closeComparison, useComparisonTrackId } from "./comparison";
import { trackById } from "./model";
import {
  binLevelText,
  COMPARE_CLOSE_LABEL,
  COMPARE_DURATIONS_DIFFER,
  COMPARE_FOOTER,
  COMPARE_LOADING,
  COMPARE_NO_OUTPUT,
  COMPARE_ORIGINAL_HEADING,
  COMPARE_OTHER_SOURCE,
  COMPARE_OUTPUT_HEADING,
  COMPARE_PREVIOUS_SETTINGS,
  COMPARE_TITLE,
  compareOutputPassText,
  compareSubtitle,
  cursorText,
  durationLine,
  durationsDiffer,
  EARLIER_LABEL,
  FIT_TRACK_LABEL,
  INSPECT_TIME_LABEL,
  LATER_LABEL,
  measurementsLine,
  OUTPUT_PEAK_LABEL,
  outputFromPreviousSettings,
  outputUnavailableText,
  SOURCE_PEAK_LABEL,
  ZOOM_IN_LABEL,
  ZOOM_OUT_LABEL,
  zoomLabel,
} from "./texts";
import { WaveformCanvas } from "./WaveformCanvas";
import { COMPACT_HEIGHT_QUERY } from "../library/TrackTable";
import { useMediaQuery } from "../library/useMediaQuery";
import { findings } from "../../verdict/findings";
import "../../styles/inspector.css";

/** Smallest step of the "Inspect time" slider, seconds. */
const MIN_SLIDER_STEP = 0.001;

/**
 * Mounts the dialog while a comparison is open for a track that is still in
 * the library. Rendered once by the Library screen; leaving the screen or
 * removing the track closes the comparison.
 */
export function ComparisonHost() {
  const ctx = useApp();
  const trackId = useComparisonTrackId();
  const track = useAppState((state) => trackById(state, trackId));
  const missing = trackId !== null && track === undefined;

  useEffect(() => () => closeComparison(ctx), [ctx]);
  useEffect(() => {
    if (missing) closeComparison(ctx);
  }, [missing, ctx]);

  if (track === undefined) return null;
  return <CompareDialog track={track} onClose={() => closeComparison(ctx)} />;
}

export interface CompareDialogProps {
  track: LibraryTrack;
  onClose(): void;
}

let nextTitleId = 1;

export function CompareDialog({ track, onClose }: CompareDialogProps) {
  const ctx = useApp();
  const dialog = useRef<HTMLDivElement>(null);
  const titleId = useMemo(() => `compare-title-${nextTitleId++}`, []);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;

  const [snapshot, setSnapshot] = useState<ComparisonSnapshot>({
    requestId: null,
    source: { state: "idle" },
    output: null,
  });
  const [viewport, setViewportState] = useState<Viewport>(INITIAL_VIEWPORT);
  // Keys, wheel and drags can arrive several times before the next render:
  // each change starts from the latest viewport, not from the rendered one.
  const latestViewport = useRef(viewport);
  const updateViewport = (change: (current: Viewport) => Viewport | null): boolean => {
    const next = change(latestViewport.current);
    if (next === null) return false;
    latestViewport.current = next;
    setViewportState(next);
    return true;
  };
  const [cursor, setCursor] = useState<number | null>(null);
  // Short windows get lower lanes, so the output lane fits below the source lane.
  const laneHeight = useMediaQuery(COMPACT_HEIGHT_QUERY) ? SHORT_WINDOW_LANE_HEIGHT : FULL_LANE_HEIGHT;
  const requests = useMemo(() => new ComparisonRequests(ctx.api, setSnapshot), [ctx]);

  const source = track.source;
  const output = track.completedOutput;
  const restartKey = [
    source.path,
    source.fingerprint,
    output?.passId ?? "",
    output?.path ?? "",
    output?.fingerprint ?? "",
  ].join("\u0000");
  useEffect(() => {
    const sourceFile: WaveformFile = { path: source.path, fingerprint: source.fingerprint };
    const outputFile: WaveformFile | null =
      output === undefined ? null : { path: output.path, fingerprint: output.fingerprint };
    setCursor(null);
    requests.open(sourceFile, outputFile);
    return () => requests.close();
  }, [requests, restartKey]);

  // Focus moves into the dialog and returns to the opener on close.
  useDialogFocus(dialog, (root) => root);

  const sourceEnvelope = snapshot.source.state === "ready" ? snapshot.source.envelope : null;
  const outputEnvelope = snapshot.output?.state === "ready" ? snapshot.output.envelope : null;
  const sourceDuration = sourceEnvelope === null ? null : envelopeDuration(sourceEnvelope);
  const outputDuration = outputEnvelope === null ? null : envelopeDuration(outputEnvelope);
  const timeline = timelineDuration(sourceDuration, outputDuration);
  const span = comparisonWindow(timeline, viewport);
  const scale = Math.max(1, largestAbsoluteValue(sourceEnvelope), largestAbsoluteValue(outputEnvelope));
  const ceilingDbtp = output?.ceilingDbtp ?? track.plan?.truePeakCeilingDbtp;
  const ceiling =
    typeof ceilingDbtp === "number" && Number.isFinite(ceilingDbtp) ? ceilingAmplitude(ceilingDbtp) : null;
  const stepEnvelope = sourceEnvelope ?? outputEnvelope;
  const sliderStep = Math.max(MIN_SLIDER_STEP, stepEnvelope === null ? 0 : binLengthSeconds(stepEnvelope));
  const loading =
    snapshot.source.state === "loading" ||
    snapshot.output?.state === "loading" ||
    (snapshot.output?.state === "idle" && snapshot.source.state !== "idle");

  const verification = track.verification;

  const setZoom = (zoom: Zoom) => updateViewport((current) => ({ ...current, zoom }));
  const onDrag = (deltaPx: number, plotWidthPx: number) =>
    updateViewport((current) => panAfterDrag(current, deltaPx, plotWidthPx));

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === "Tab") {
      if (dialog.current !== null) trapTab(event, dialog.current);
      return;
    }
    if (event.ctrlKey || event.metaKey || event.altKey) return;
    // The slider keeps its own arrow keys.
    const target = event.target as HTMLElement | null;
    if (
      (event.key === "ArrowLeft" || event.key === "ArrowRight") &&
      target instanceof HTMLInputElement &&
      target.type === "range"
    ) {
      return;
    }
    const action = viewportKeyAction(event.key, latestViewport.current);
    if (action === null) return;
    event.preventDefault();
    event.stopPropagation();
    if (action.kind === "close") onCloseRef.current();
    else updateViewport(() => action.viewport);
  };

  const onWheel = (event: WheelEvent) => {
    if (updateViewport((current) => viewportAfterWheel(event, current))) event.preventDefault();
  };

  const sourceLevel = cursor === null ? null : binPeakLevelAt(sourceEnvelope, cursor);
  const outputLevel = cursor === null ? null : binPeakLevelAt(outputEnvelope, cursor);
  const analysis = track.analysis;

  return (
    <div class="modal-backdrop compare-backdrop">
      <div
        ref={dialog}
        class="compare"
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
        data-testid="compare-dialog"
        data-request-id={snapshot.requestId ?? undefined}
        onKeyDown={onKeyDown}
        onWheel={onWheel}
      >
        <header class="compare__head">
          <h2 id={titleId} class="compare__title">
            {COMPARE_TITLE}
          </h2>
          <button
            type="button"
            class="button button--small"
            data-testid="compare-close"
            onClick={() => onCloseRef.current()}
          >
            {COMPARE_CLOSE_LABEL}
          </button>
        </header>

        <div class="compare__body">
          <p class="compare__subtitle" data-testid="compare-subtitle">
            {compareSubtitle(source.fileName, scale, verification)}
          </p>
          {output !== undefined && outputFromPreviousSettings(output, track.plan) && (
            <p class="compare__note compare__note--warn">{COMPARE_PREVIOUS_SETTINGS}</p>
          )}
          {output !== undefined && output.sourceFingerprint !== source.fingerprint && (
            <p class="compare__note compare__note--warn">{COMPARE_OTHER_SOURCE}</p>
          )}
          {output !== undefined && <p class="compare__note">{compareOutputPassText(output)}</p>}
          {loading && (
            <p class="compare__loading" role="status">
              <span class="spinner" aria-hidden="true" /> {COMPARE_LOADING}
            </p>
          )}
          {snapshot.source.state === "failed" && (
            <p class="compare__error" role="alert" data-testid="compare-source-error">
              {snapshot.source.message}
            </p>
          )}

          <div class="compare__controls">
            <label class="compare__slider">
              <span>{INSPECT_TIME_LABEL}</span>
              <input
                type="range"
                min={span.start}
                max={span.end}
                step={sliderStep}
                value={cursor ?? span.start}
                data-testid="compare-inspect-time"
                onInput={(event) => setCursor(Number((event.currentTarget as HTMLInputElement).value))}
              />
            </label>
            <div class="compare__zoom" role="group" aria-label="Zoom">
              {ZOOM_LEVELS.filter((zoom) => zoom > 1).map((zoom) => (
                <button
                  key={zoom}
                  type="button"
                  class="button button--small"
                  aria-pressed={viewport.zoom === zoom}
                  data-testid={`compare-zoom-${zoom}`}
                  onClick={() => setZoom(zoom)}
                >
                  {zoomLabel(zoom)}
                </button>
              ))}
              <button
                type="button"
                class="button button--small"
                disabled={viewport.zoom <= 1}
                onClick={() => setZoom(zoomOut(viewport.zoom))}
              >
                {ZOOM_OUT_LABEL}
              </button>
              <button
                type="button"
                class="button button--small"
                disabled={viewport.zoom >= 8}
                onClick={() => setZoom(zoomIn(viewport.zoom))}
              >
                {ZOOM_IN_LABEL}
              </button>
              <button
                type="button"
                class="button button--small"
                disabled={!canPanEarlier(viewport)}
                data-testid="compare-earlier"
                onClick={() => updateViewport((current) => panBy(current, -BUTTON_PAN_STEP))}
              >
                {EARLIER_LABEL}
              </button>
              <button
                type="button"
                class="button button--small"
                disabled={!canPanLater(viewport)}
                data-testid="compare-later"
                onClick={() => updateViewport((current) => panBy(current, BUTTON_PAN_STEP))}
              >
                {LATER_LABEL}
              </button>
              <button
                type="button"
                class="button button--small"
                aria-pressed={viewport.zoom === 1}
                data-testid="compare-zoom-1"
                onClick={() => updateViewport(() => INITIAL_VIEWPORT)}
              >
                {FIT_TRACK_LABEL}
              </button>
            </div>
            <span class="compare__window mono" data-testid="compare-window">
              {windowLabel(span.start, span.end)}
            </span>
          </div>

          {/* The read-out's line is kept while no cursor is set, so the lanes never move. */}
          {cursor === null && <div class="compare__readout compare__readout--idle" aria-hidden="true" />}
          {cursor !== null && (
            <div class="compare__readout mono" data-testid="compare-cursor-readout" aria-live="polite">
              <span>{cursorText(timeLabel(cursor))}</span>
              <span>
                {SOURCE_PEAK_LABEL}
                {binLevelText(sourceLevel)}
              </span>
              <span>
                {OUTPUT_PEAK_LABEL}
                {binLevelText(outputLevel)}
              </span>
            </div>
          )}

          <section class="compare__section" aria-label={COMPARE_ORIGINAL_HEADING}>
            <h3 class="compare__section-title">{COMPARE_ORIGINAL_HEADING}</h3>
            <p class="compare__values mono">
              {measurementsLine(analysis?.integratedLufs, analysis?.representativeDjLufs, analysis?.truePeakDbtp)}
            </p>
            {sourceEnvelope !== null && (
              <>
                <WaveformCanvas
                  envelope={sourceEnvelope}
                  color={WAVEFORM_COLORS.before}
                  compact={false}
                  laneHeight={laneHeight}
                  window={span}
                  scale={scale}
                  ceiling={null}
                  cursor={cursor}
                  onCursor={setCursor}
                  onDrag={onDrag}
                  testId="waveform-canvas-before"
                  label={COMPARE_ORIGINAL_HEADING}
                />
                <p class="compare__duration mono">
                  {durationLine(sourceDuration!, binLengthSeconds(sourceEnvelope))}
                </p>
              </>
            )}
          </section>

          <section class="compare__section" aria-label={COMPARE_OUTPUT_HEADING}>
            <h3 class="compare__section-title">{COMPARE_OUTPUT_HEADING}</h3>
            {output === undefined ? (
              <p class="compare__values">{COMPARE_NO_OUTPUT}</p>
            ) : (
              <>
                <p class="compare__values mono">
                  {measurementsLine(
                    verification?.outputIntegratedLufs,
                    verification?.outputRepresentativeDjLufs,
                    verification?.outputTruePeakDbtp,
                  )}
                </p>
                {snapshot.output?.state === "failed" && (
                  <p class="compare__error" data-testid="compare-output-error">
                    {outputUnavailableText(snapshot.output.message)}
                  </p>
                )}
                {outputEnvelope !== null && (
                  <>
                    <WaveformCanvas
                      envelope={outputEnvelope}
                      color={WAVEFORM_COLORS.after}
                      compact={false}
                      laneHeight={laneHeight}
                      window={span}
                      scale={scale}
                      ceiling={ceiling}
                      cursor={cursor}
                      onCursor={setCursor}
                      onDrag={onDrag}
                      testId="waveform-canvas-after"
                      label={COMPARE_OUTPUT_HEADING}
                    />
                    <p class="compare__duration mono" data-testid="compare-output-duration">
                      {durationLine(outputDuration!, binLengthSeconds(outputEnvelope))}
                      {sourceDuration !== null &&
                        durationsDiffer(sourceDuration, outputDuration!) &&
                        COMPARE_DURATIONS_DIFFER}
                    </p>
                  </>
                )}
              </>
            )}
          </section>
        </div>

        <footer class="compare__foot" data-testid="compare-footer">
          <p>{COMPARE_FOOTER}</p>
          {findings(verification?.warnings).map((line, index) => (
            <p key={index} class={line.kind === "note" ? "compare__note" : "compare__warning"} title={line.raw}>
              {line.text}
            </p>
          ))}
        </footer>
      </div>
    </div>
  );
}
