// Everything a driver or a view needs, handed around explicitly so that tests
// can build the page's logic on a fake transport and an in-memory storage.

import { api as defaultApi, type Api } from "../client/commands";
import { shell as defaultShell, type ShellServices } from "../client/shell";
import { isDesktopShell } from "../client/bridge";
import { createAppStore, type AppStore } from "../state/appState";
import { defaultStorage, readPreferences, type KeyValueStorage } from "../storage/preferences";
import { createNotices, type Notices } from "./notices";

export interface AppContext {
  store: AppStore;
  api: Api;
  shell: ShellServices;
  /** Local storage, or null where it cannot be used. */
  storage: KeyValueStorage | null;
  notices: Notices;
}

export interface AppContextOptions {
  api?: Api;
  shell?: ShellServices;
  storage?: KeyValueStorage | null;
  simulation?: boolean;
}

/** Reads the stored preferences and builds the initial state around them. */
export function createAppContext(options: AppContextOptions = {}): AppContext {
  const storage = options.storage !== undefined ? options.storage : defaultStorage();
  const store = createAppStore(readPreferences(storage), options.simulation ?? !isDesktopShell());
  return {
    store,
    api: options.api ?? defaultApi,
    shell: options.shell ?? defaultShell,
    storage,
    notices: createNotices(store),
  };
}
