// Everything a driver or a view needs, handed around explicitly so that tests
// can build the page's logic on a fake transport and an in-memory storage.

import { api as defaultApi, type Api } from "../client/commands";
import { shell as defaultShell, type ShellServices } from "../client/shell";
import { isDesktopShell } from "../client/bridge";
import type { PageEnvironment } from "../drivers/environment";
import { LibraryDrivers } from "../drivers/library";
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
  /** Import queue, planning coordinator, batch state; one set per page. */
  drivers: LibraryDrivers;
  /** False once the page was torn down. */
  isActive(): boolean;
  /**
   * Tears the page's logic down: the import stops, pending results and timers
   * are dropped and nothing is applied to the state any more. Idempotent.
   */
  dispose(): void;
}

export interface AppContextOptions {
  api?: Api;
  shell?: ShellServices;
  storage?: KeyValueStorage | null;
  simulation?: boolean;
  /** Clock, window focus and frame scheduling; the browser's by default. */
  environment?: Partial<PageEnvironment>;
}

/** Reads the stored preferences and builds the initial state around them. */
export function createAppContext(options: AppContextOptions = {}): AppContext {
  const storage = options.storage !== undefined ? options.storage : defaultStorage();
  const store = createAppStore(readPreferences(storage), options.simulation ?? !isDesktopShell());
  const api = options.api ?? defaultApi;
  const shell = options.shell ?? defaultShell;
  const notices = createNotices(store);
  let active = true;
  const isActive = () => active;
  const drivers = new LibraryDrivers(
    { store, api, shell, storage, notices },
    options.environment !== undefined
      ? { isActive, environment: options.environment }
      : { isActive },
  );
  return {
    store,
    api,
    shell,
    storage,
    notices,
    drivers,
    isActive,
    dispose() {
      if (!active) return;
      active = false;
      drivers.dispose();
      notices.dispose();
    },
  };
}
