// The saved music roots: kept in the state and in local storage, in insertion
// order, without duplicates.

import type { AppStore } from "../state/appState";
import { writeRootMusicFolders, type KeyValueStorage } from "../storage/preferences";

export interface RootsHost {
  store: AppStore;
  storage: KeyValueStorage | null;
}

/** Adds folders at the end (known ones stay where they are); stores the list when it changed. */
export function addMusicRoots(host: RootsHost, folders: readonly string[]): void {
  const current = host.store.get().musicRoots;
  const known = new Set(current);
  const added = folders.filter((folder) => {
    if (known.has(folder)) return false;
    known.add(folder);
    return true;
  });
  if (added.length === 0) return;
  const stored = writeRootMusicFolders([...current, ...added], host.storage);
  host.store.set({ musicRoots: stored });
}

/** Removes one folder from the saved roots; stores the list when it changed. */
export function removeMusicRoot(host: RootsHost, folder: string): boolean {
  const current = host.store.get().musicRoots;
  if (!current.includes(folder)) return false;
  const stored = writeRootMusicFolders(
    current.filter((root) => root !== folder),
    host.storage,
  );
  host.store.set({ musicRoots: stored });
  return true;
}
