// The inline waveform lane under the track table: the overview envelope of
// the waveform track's source (Before) or of its processed output (After).
// It asks `get_waveform` once per (path, fingerprint), cancels with
// `cancel_waveform` when the file changes or the lane goes away, and makes no
// request while processing runs or the comparison dialog is open.

import { useEffect, useMemo, useState } from "preact/hooks";
import type { LibraryTrack } from "../../client/types";
import { isBatchBusy } from "../../state/appState";
import { envelopeDuration, drawnChannels, largestAbsoluteValue } from "../../waveform/envelope";
import { WAVEFORM_COLORS } from "../../waveform/geometry";
import { laneRequestKey, LaneWaveformRequests, type LaneSnapshot } from "../../waveform/requests";
import { useApp, useAppState } from "../appContext";
import { openComparison, useComparisonTrackId } from "./comparison";
import {
  effectiveLaneMode,
  laneBlock,
  laneFile,
  laneFileName,
  waveformLaneTrack,
  type LaneBlock,
} from "./model";
import {
  EXPAND_COMPARISON_LABEL,
  FIT_AMPLITUDE_LABEL,
  LANE_AFTER_ANALYSIS,
  LANE_AFTER_LABEL,
  LANE_BEFORE_LABEL,
  LANE_INVALID,
  LANE_LOADING,
  LANE_NOTHING,
  LANE_OTHER_SOURCE,
  LANE_PAUSED,
  laneCaption,
  laneHeading,
  laneScale,
  RESET_AMPLITUDE_LABEL,
  RETRY_WAVEFORM_LABEL,
  type LaneMode,
} from "./texts";
import { WaveformCanvas } from "./WaveformCanvas";
import "../../styles/inspector.css";

const BLOCK_TEXTS: Record<LaneBlock, string> = {
  otherSource: LANE_OTHER_SOURCE,
  paused: LANE_PAUSED,
  afterAnalysis: LANE_AFTER_ANALYSIS,
  noFile: LANE_NOTHING,
};

/** The lane, or nothing when no track of the library can be previewed. */
export function WaveformLane() {
  const track = useAppState(waveformLaneTrack);
  if (track === undefined) return null;
  return <LaneView track={track} />;
}

function LaneView({ track }: { track: LibraryTrack }) {
  const ctx = useApp();
  const trackId = track.id;
  const processing = useAppState(isBatchBusy);
  const comparing = useComparisonTrackId() !== null;

  const [wantedMode, setWantedMode] = useState<LaneMode>("before");
  const [fitted, setFitted] = useState(false);
  const [attempt, setAttempt] = useState(0);
  const [cursor, setCursor] = useState<number | null>(null);
  const [snapshot, setSnapshot] = useState<LaneSnapshot>({ key: null, load: { state: "idle" } });

  const requests = useMemo(() => new LaneWaveformRequests(ctx.api, setSnapshot), [ctx]);
  useEffect(() => () => requests.dispose(), [requests]);

  const mode = effectiveLaneMode(track, wantedMode);
  const block = laneBlock(track, mode, { processing, comparing });
  const file = laneFile(track, mode);
  const key = file === null ? null : laneRequestKey(file, attempt);

  useEffect(() => {
    requests.sync(block === null && file !== null ? { file, attempt } : null);
  }, [requests, block, key]);

  // A cursor belongs to the file it was set on.
  useEffect(() => setCursor(null), [key]);

  // Only the answer to this file's request is shown; a kept result of the
  // same file stays visible while the lane pauses.
  const load = key !== null && snapshot.key === key ? snapshot.load : { state: "idle" as const };
  const shown = load.state === "ready" && block !== "otherSource" && block !== "afterAnalysis";
  const envelope = shown ? load.envelope : null;
  const scale = laneScale(largestAbsoluteValue(envelope), fitted);
  const duration = envelope === null ? 0 : envelopeDuration(envelope);

  let status: string | null = null;
  let retryable = false;
  if (block !== null) {
    status = BLOCK_TEXTS[block];
  } else if (load.state === "failed") {
    status = load.message;
    retryable = true;
  } else if (load.state === "invalid") {
    status = LANE_INVALID;
  } else if (load.state !== "ready") {
    status = LANE_LOADING;
  }

  const caption =
    status ??
    laneCaption({
      mode,
      data: envelope === null ? null : { durationSeconds: duration, channels: drawnChannels(envelope), scale },
      fitted,
      output: track.completedOutput,
    });

  const color = mode === "after" ? WAVEFORM_COLORS.after : WAVEFORM_COLORS.before;
  const hasOutput = track.completedOutput !== undefined;

  return (
    <section
      class="wave-lane"
      data-testid="waveform-lane"
      data-track-id={trackId}
      data-mode={mode}
      aria-label={laneHeading(mode)}
    >
      <header class="wave-lane__head">
        <div class="wave-lane__title">
          <strong class={mode === "after" ? "wave-lane__heading wave-lane__heading--after" : "wave-lane__heading"}>
            {laneHeading(mode)}
          </strong>
          <span class="wave-lane__file" title={laneFileName(track, mode)}>
            {laneFileName(track, mode)}
          </span>
        </div>
        <div class="wave-lane__buttons">
          <button
            type="button"
            class="button button--small"
            aria-pressed={mode === "before"}
            data-testid="waveform-mode-before"
            onClick={() => setWantedMode("before")}
          >
            {LANE_BEFORE_LABEL}
          </button>
          <button
            type="button"
            class="button button--small"
            aria-pressed={mode === "after"}
            disabled={!hasOutput}
            data-testid="waveform-mode-after"
            onClick={() => setWantedMode("after")}
          >
            {LANE_AFTER_LABEL}
          </button>
          <button
            type="button"
            class="button button--small"
            aria-pressed={fitted}
            data-testid="waveform-fit"
            onClick={() => setFitted(!fitted)}
          >
            {fitted ? RESET_AMPLITUDE_LABEL : FIT_AMPLITUDE_LABEL}
          </button>
          <button
            type="button"
            class="button button--small"
            data-testid="waveform-open-compare"
            onClick={() => openComparison(ctx, trackId)}
          >
            {EXPAND_COMPARISON_LABEL}
          </button>
        </div>
      </header>
      <div class="wave-lane__plot">
        {envelope !== null ? (
          <WaveformCanvas
            envelope={envelope}
            color={color}
            compact
            window={{ start: 0, end: duration }}
            scale={scale}
            ceiling={null}
            cursor={cursor}
            onCursor={setCursor}
            testId={mode === "after" ? "waveform-canvas-after" : "waveform-canvas-before"}
            label={laneHeading(mode)}
          />
        ) : (
          <div class="wave-lane__empty" aria-hidden="true" />
        )}
      </div>
      <p class="wave-lane__caption" data-testid="waveform-caption" role={retryable ? "alert" : undefined}>
        <span>{caption}</span>
        {retryable && (
          <button
            type="button"
            class="button button--small"
            data-testid="waveform-retry"
            onClick={() => setAttempt((n) => n + 1)}
          >
            {RETRY_WAVEFORM_LABEL}
          </button>
        )}
      </p>
    </section>
  );
}
