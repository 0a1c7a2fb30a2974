// The mixer's session as the global state keeps it while the mixer screen is
// not shown: the decks without their audio objects (meters at the floor, not
// playing), the selection and the toolbar's choices.

import type { LibraryTrack } from "../client/types";
import type { MixerSessionState } from "../state/appState";
import { renumber, sessionChannel, syncDecksWithLibrary, withFileStatus, type MixerChannel } from "./deck";

export const DEFAULT_MIXER_SESSION: MixerSessionState = {
  channels: [],
  selectedChannelId: null,
  auditionMode: "norm",
  globalPhrase: "auto",
  selectedCrateKey: "all",
  monitorVolume: 0.8,
};

/** A saved session's decks, in line with the library; its selection if that deck is still there. */
export function restoreDecks(
  session: MixerSessionState,
  tracks: readonly LibraryTrack[],
): { decks: MixerChannel[]; selectedId: string | null } {
  const restored = renumber(session.channels.map((channel) => withFileStatus(sessionChannel({ ...channel }))));
  const decks = [...syncDecksWithLibrary(restored, tracks)];
  const selectedId = decks.some((deck) => deck.id === session.selectedChannelId) ? session.selectedChannelId : null;
  return { decks, selectedId };
}

/** The session to keep: copies of the live decks (nothing mutable leaks out) and the rest as is. */
export function savedSession(
  decks: readonly MixerChannel[],
  rest: Omit<MixerSessionState, "channels">,
): MixerSessionState {
  return { channels: decks.map(sessionChannel), ...rest };
}
