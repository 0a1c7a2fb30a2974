// The batch before Process, in the control deck: the common level offered
// next to the target slider (one click sets the target to it) and the line
// that says what the checked tracks do at the current target, names the few
// that hold the batch down and offers to limit them. The figures come from the
// back end (state.batchLevel); while a re-plan runs they are shown as stale.

import { changeSettings, setTrackMode } from "../../app/actions";
import type { LibraryTrack } from "../../client/types";
import {
  batchLevelParts,
  commonLevelTitle,
  holderNames,
  limitTheseTitle,
  UNLIMIT_TITLE,
} from "../../format/batchLevel";
import { trackTitle } from "../../format/track";
import type { AppState } from "../../state/appState";
import { useApp, useAppState } from "../appContext";
import { useMediaQuery } from "./useMediaQuery";

/**
 * Where the line stands: above the deck's cards, or, in short windows (where
 * the table must keep its rows), in the import status bar's free middle.
 */
export const BATCH_LEVEL_IN_STATUS_BAR_QUERY = "(max-height: 720px)";

/** The line where it belongs in this window: `place` is the caller's. */
export function BatchLevelSlot({ place }: { place: "deck" | "status-bar" }) {
  const inStatusBar = useMediaQuery(BATCH_LEVEL_IN_STATUS_BAR_QUERY);
  return inStatusBar === (place === "status-bar") ? <BatchLevelLine /> : null;
}

/** The figures are for the plans of the current settings and nothing re-plans. */
function isCurrent(state: AppState): boolean {
  return state.batchLevel !== null && state.batchLevel.revision === state.settingsRevision && state.planning === 0;
}

function titlesOf(tracks: readonly LibraryTrack[], ids: readonly string[]): string[] {
  const byId = new Map(tracks.map((track) => [track.id, track]));
  return ids.map((id) => {
    const track = byId.get(id);
    return track === undefined ? id : trackTitle(track);
  });
}

/** "Common -13.4" beside the slider; absent without a common level. */
export function CommonLevelButton({ locked }: { locked: boolean }) {
  const ctx = useApp();
  const level = useAppState((s) => s.batchLevel?.summary.commonLevelLufs ?? null);
  const heldDownBy = useAppState((s) => s.batchLevel?.summary.heldDownBy);
  const tracks = useAppState((s) => s.tracks);
  const current = useAppState(isCurrent);
  const target = useAppState((s) => s.targetLufs);
  if (level === null) return null;
  const title = commonLevelTitle(level, titlesOf(tracks, heldDownBy ?? []));
  return (
    <button
      type="button"
      class="pill pill--mono common-level"
      aria-pressed={Math.abs(level - target) < 1e-9}
      aria-label={title}
      title={title}
      disabled={locked || !current}
      data-testid="common-level"
      data-value={level.toFixed(1)}
      onClick={() => changeSettings(ctx, { targetLufs: level })}
    >
      <span class="common-level__word">Common </span>
      {level.toFixed(1)}
    </button>
  );
}

/** The line; absent while no checked track is ready and while a batch runs. */
export function BatchLevelLine() {
  const ctx = useApp();
  const batchLevel = useAppState((s) => s.batchLevel);
  const tracks = useAppState((s) => s.tracks);
  const target = useAppState((s) => s.targetLufs);
  const batchMode = useAppState((s) => s.mode);
  const current = useAppState(isCurrent);
  const busy = useAppState((s) => s.processing || s.batchStarting);
  if (batchLevel === null || busy) return null;
  const { summary } = batchLevel;
  const holders = titlesOf(tracks, summary.heldDownBy);
  const limitedIds =
    batchMode === "PreserveDynamics"
      ? tracks.filter((track) => track.trackMode === "MatchTarget").map((track) => track.id)
      : [];
  const limited = titlesOf(tracks, limitedIds);
  const disabled = !current;
  const lifted = summary.liftedLevelLufs;
  const figures = batchLevelParts(summary, target).join(" · ");

  return (
    <div
      class={`batch-level mono${current ? "" : " batch-level--stale"}`}
      data-testid="batch-level"
      aria-busy={!current}
    >
      <span class="batch-level__figures" data-testid="batch-level-figures" title={figures}>
        {figures}
      </span>
      {summary.commonLevelLufs !== null && holders.length > 0 && (
        <span class="batch-level__holders" data-testid="batch-level-holders" title={holders.join(", ")}>
          Held down by: {holderNames(holders)}
        </span>
      )}
      {summary.commonLevelLufs !== null && lifted !== null && holders.length > 0 && (
        <button
          type="button"
          class="button button--small"
          title={limitTheseTitle(lifted)}
          disabled={disabled}
          data-testid="limit-these"
          onClick={() => setTrackMode(ctx, summary.heldDownBy, "MatchTarget")}
        >
          Limit these
        </button>
      )}
      {limited.length > 0 && (
        <button
          type="button"
          class="button button--small"
          title={`${UNLIMIT_TITLE}: ${limited.join(", ")}`}
          disabled={disabled}
          data-testid="unlimit-tracks"
          onClick={() => setTrackMode(ctx, limitedIds, undefined)}
        >
          Unlimit ({limited.length})
        </button>
      )}
    </div>
  );
}
