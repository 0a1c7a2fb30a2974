// The library session: restored once at start, saved (debounced) after every
// change of the track list, at page unload and after every processing batch.

import { errorText } from "../client/transport";
import {
  TRACK_STAGES,
  type LibraryTrack,
  type TrackItemDto,
  type TrackStage,
} from "../client/types";
import type { AppState } from "../state/appState";
import type { AppContext } from "./context";

export const SESSION_SAVE_DELAY_MS = 500;

/** The saved form of a track; `importStep` is never saved. */
export function trackToDto(track: LibraryTrack): TrackItemDto {
  return {
    id: track.id,
    source: track.source,
    analysis: track.analysis ?? null,
    plan: track.plan ?? null,
    planRevision: track.planRevision ?? null,
    verification: track.verification ?? null,
    stage: track.stage,
    error: track.error ?? null,
    selected: track.selected,
    completedOutput: track.completedOutput ?? null,
    trackMode: track.trackMode ?? null,
    djSource: track.djSource ?? null,
  };
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null;
}

function asStage(stage: unknown): TrackStage | undefined {
  return TRACK_STAGES.find((known) => known === stage);
}

/**
 * The page's form of a restored track, or null for an item too broken to
 * show (no id or no source record). A stage name the page does not know is
 * shown as "Failed" so that the track is neither processed nor lost.
 */
export function dtoToTrack(dto: unknown): LibraryTrack | null {
  if (!isRecord(dto) || typeof dto.id !== "string" || !isRecord(dto.source)) return null;
  const item = dto as unknown as TrackItemDto;
  const track: LibraryTrack = {
    id: item.id,
    source: item.source,
    stage: asStage(item.stage) ?? "Failed",
    selected: item.selected === true,
  };
  if (isRecord(item.analysis)) track.analysis = item.analysis;
  if (isRecord(item.plan)) track.plan = item.plan;
  if (typeof item.planRevision === "number") track.planRevision = item.planRevision;
  if (isRecord(item.verification)) track.verification = item.verification;
  if (typeof item.error === "string") track.error = item.error;
  if (isRecord(item.completedOutput)) track.completedOutput = item.completedOutput;
  if (item.trackMode === "PreserveDynamics" || item.trackMode === "MatchTarget") {
    track.trackMode = item.trackMode;
  }
  if (isRecord(item.djSource) && typeof item.djSource.collectionFile === "string") {
    const playlists = Array.isArray(item.djSource.playlists) ? item.djSource.playlists : [];
    track.djSource = {
      collectionFile: item.djSource.collectionFile,
      playlists: playlists.filter((name): name is string => typeof name === "string"),
    };
  }
  return track;
}

/** "No save happens while the track list is empty and the initial restore has not finished." */
function mayBeSaved(state: Pick<AppState, "tracks" | "sessionLoaded">): boolean {
  return state.tracks.length > 0 || state.sessionLoaded;
}

/**
 * Asks the back end for the saved session and adopts it, but only if the
 * track list is still empty when the answer arrives: tracks imported meanwhile
 * win. The session counts as loaded when the call ends, either way.
 * `isActive` turns false when the page is torn down; nothing is applied then.
 */
export async function restoreSession(ctx: AppContext, isActive: () => boolean = () => true) {
  let restored: LibraryTrack[] | undefined;
  try {
    const answer: unknown = await ctx.api.getSavedLibrarySession();
    if (Array.isArray(answer)) {
      restored = answer.map(dtoToTrack).filter((track): track is LibraryTrack => track !== null);
    } else {
      console.error("Saved library session is not a list:", answer);
    }
  } catch (error) {
    console.error("Could not restore the library session:", errorText(error));
  }
  // The answer of a large library took one task to arrive and parse; the table it brings
  // is drawn in the next one, so the page answers in between.
  await new Promise((resolve) => setTimeout(resolve, 0));
  if (!isActive()) return;
  ctx.store.set((state) => {
    const adopt = restored !== undefined && restored.length > 0 && state.tracks.length === 0;
    return adopt ? { tracks: restored, sessionLoaded: true } : { sessionLoaded: true };
  });
}

export interface SessionSaver {
  /**
   * Cancels any pending save and saves the current list now (unless that very
   * list was the last one saved). Resolves when the save has ended; a failure
   * is logged and shown as a notice.
   */
  saveNow(): Promise<void>;
  dispose(): void;
}

/**
 * Watches the track list. Every change schedules a save of the whole list
 * `delayMs` later; a newer change cancels the pending one. Saves go out one
 * at a time, in order, so an older list can never overwrite a newer one.
 */
export function createSessionSaver(ctx: AppContext, delayMs = SESSION_SAVE_DELAY_MS): SessionSaver {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let lastSaved: readonly LibraryTrack[] | undefined;
  let chain: Promise<void> = Promise.resolve();
  let disposed = false;

  const cancelPending = () => {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
  };

  const save = (): Promise<void> => {
    const state = ctx.store.get();
    if (!mayBeSaved(state) || state.tracks === lastSaved) return chain;
    const tracks = state.tracks;
    lastSaved = tracks;
    const dtos = tracks.map(trackToDto);
    chain = chain.then(async () => {
      try {
        await ctx.api.saveLibrarySession(dtos);
      } catch (error) {
        // The saved library is what the next start shows: the user hears of a failure.
        console.error("Could not save the library session:", errorText(error));
        if (!disposed) ctx.notices.show(`Could not save the library: ${errorText(error)}`);
      }
    });
    return chain;
  };

  const unsubscribe = ctx.store.subscribe((state, previous) => {
    if (state.tracks === previous.tracks) return;
    cancelPending();
    // The list the restore adopted is what the back end holds already; writing thousands of
    // tracks straight back would only cost time at start-up.
    if (!previous.sessionLoaded && state.sessionLoaded && previous.tracks.length === 0) {
      lastSaved = state.tracks;
      return;
    }
    if (!mayBeSaved(state)) return;
    timer = setTimeout(() => {
      timer = undefined;
      void save();
    }, delayMs);
  });

  return {
    saveNow() {
      if (disposed) return chain;
      cancelPending();
      return save();
    },
    dispose() {
      disposed = true;
      cancelPending();
      unsubscribe();
    },
  };
}
