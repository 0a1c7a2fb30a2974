// Start-up and tear-down of the page's window-wide behaviour: the five
// start-up calls, event subscriptions, shortcuts, session saving and the
// unload handling.

import { installReceiver } from "../client/bridge";
import { errorText } from "../client/transport";
import type { EncoderAvailability } from "../client/types";
import { MAX_WORKER_COUNT } from "../storage/preferences";
import { addFiles, addFolder, startProcessing } from "./actions";
import type { AppContext } from "./context";
import { createSessionSaver, restoreSession, type SessionSaver } from "./session";
import { installShortcuts } from "./shortcuts";
import { subscribeDragAndDrop, subscribeShutdownEvents } from "./windowEvents";

export const UNLOAD_CONFIRMATION =
  "A Lumetra audio processing job is actively running. Leaving now will cancel processing.";

/**
 * Adopts the back end's default destination, unless a folder was stored or
 * chosen before the answer arrived. Plans made meanwhile name the old folder,
 * so the adoption is a settings change like any other. Failures are only
 * logged.
 */
export async function loadDefaultOutputDir(ctx: AppContext, isActive: () => boolean = () => true) {
  try {
    const dir = await ctx.api.getDefaultOutputDir();
    if (!isActive() || !ctx.isActive()) return;
    if (typeof dir !== "string" || dir.trim() === "") return;
    const state = ctx.store.get();
    if (state.destinationChosen || state.destinationDir === dir) return;
    ctx.drivers.changePlanningSettings({ destinationDir: dir });
  } catch (error) {
    console.error("Could not get the default output folder:", errorText(error));
  }
}

/** Asks which encoders exist (the FFmpeg banner). Failures are only logged. */
export async function loadEncoderAvailability(
  ctx: AppContext,
  isActive: () => boolean = () => true,
) {
  try {
    const availability = await ctx.api.checkEncoderAvailability();
    if (!isActive()) return;
    if (typeof availability !== "object" || availability === null) return;
    ctx.store.set({ encoderAvailability: availability as EncoderAvailability });
  } catch (error) {
    console.error("Could not check encoder availability:", errorText(error));
  }
}

/**
 * Asks how many cores the machine has: the most workers the worker setting
 * offers, and the most a stored count is used with. Failures are only logged
 * (the setting then offers 8).
 */
export async function loadCoreCount(ctx: AppContext, isActive: () => boolean = () => true) {
  try {
    const cores = await ctx.api.getCoreCount();
    if (!isActive() || !Number.isInteger(cores) || cores < 1) return;
    const machineCores = Math.min(cores, MAX_WORKER_COUNT);
    ctx.store.set({ machineCores, workerCount: Math.min(ctx.store.get().workerCount, machineCores) });
  } catch (error) {
    console.error("Could not read the machine's core count:", errorText(error));
  }
}

/**
 * Shows what start-up has to tell the user (that the library database was
 * unreadable and has been reset, or that a saved plan could not be read). Asked
 * after the restore; the back end answers each text once, so a reloaded page
 * does not repeat it. Failures are only logged.
 */
export async function loadStartupNotices(ctx: AppContext, isActive: () => boolean = () => true) {
  try {
    const notices = await ctx.api.takeStartupNotices();
    if (!isActive() || !Array.isArray(notices)) return;
    const texts = notices.filter((text): text is string => typeof text === "string" && text !== "");
    if (texts.length > 0) ctx.notices.show(texts.join(" "));
  } catch (error) {
    console.error("Could not read the start-up notices:", errorText(error));
  }
}

/**
 * At unload the track list is saved; while processing runs the webview is
 * asked to confirm leaving. Returns the uninstall.
 */
export function installUnloadHandling(
  ctx: AppContext,
  saver: SessionSaver,
  target: Window,
): () => void {
  const saveNow = () => {
    // Results still waiting for the next frame belong in the saved list.
    ctx.drivers.updates.flush();
    void saver.saveNow();
  };
  const onBeforeUnload = (event: BeforeUnloadEvent) => {
    saveNow();
    if (!ctx.store.get().processing) return undefined;
    event.preventDefault();
    // Older engines show the confirmation only with returnValue set.
    event.returnValue = UNLOAD_CONFIRMATION;
    return UNLOAD_CONFIRMATION;
  };
  // pagehide also fires where beforeunload does not (e.g. the window is torn
  // down); the saver skips a list it has already saved.
  const onPageHide = () => saveNow();
  target.addEventListener("beforeunload", onBeforeUnload);
  target.addEventListener("pagehide", onPageHide);
  // The desktop window ends the page without an unload: before it closes, the shell calls
  // this and waits (briefly) for the save to reach the back end.
  const shellHooks = target as Window & { __lumetraBeforeClose?: () => Promise<void> };
  shellHooks.__lumetraBeforeClose = () => {
    ctx.drivers.updates.flush();
    return saver.saveNow();
  };
  return () => {
    target.removeEventListener("beforeunload", onBeforeUnload);
    target.removeEventListener("pagehide", onPageHide);
    delete shellHooks.__lumetraBeforeClose;
  };
}

export interface RunningApp {
  /** Settles when all five start-up calls have ended (each either way). */
  ready: Promise<void>;
  saver: SessionSaver;
  /** Tears the page's behaviour and its context down; results arriving later are dropped. */
  dispose(): void;
}

/**
 * Tracks adopted from the saved session are revised by the drivers (see
 * `LibraryDrivers.reviseRestoredTracks`). The restore adopts its list and
 * marks the session loaded in one change, which is how it is recognised.
 * Returns the unsubscribe.
 */
function reviseRestoredSession(ctx: AppContext): () => void {
  return ctx.store.subscribe((state, previous) => {
    if (previous.sessionLoaded || !state.sessionLoaded || state.tracks === previous.tracks) return;
    // After the current change has reached every listener.
    queueMicrotask(() => ctx.drivers.reviseRestoredTracks());
  });
}

/**
 * Starts the page: subscriptions first (so that no early event is missed),
 * then the five start-up calls in parallel.
 */
export function startApp(ctx: AppContext, target: Window = window): RunningApp {
  let active = true;
  const isActive = () => active;

  installReceiver();
  const saver = createSessionSaver(ctx);
  const cleanups = [
    ctx.drivers.attachSessionSaver(saver),
    reviseRestoredSession(ctx),
    subscribeShutdownEvents(ctx),
    subscribeDragAndDrop(ctx),
    installShortcuts(target, {
      addFiles: () => void addFiles(ctx),
      addFolder: () => void addFolder(ctx),
      process: () => void startProcessing(ctx),
    }),
    installUnloadHandling(ctx, saver, target),
  ];

  const ready = Promise.all([
    // The restore may add notices of its own (a saved plan it could not read).
    restoreSession(ctx, isActive).then(() => loadStartupNotices(ctx, isActive)),
    loadDefaultOutputDir(ctx, isActive),
    loadEncoderAvailability(ctx, isActive),
    loadCoreCount(ctx, isActive),
  ]).then(() => {
    // Files opened with the program are imported after the restored session, not before it
    // (a non-empty list would keep the restore from adopting the saved one).
    if (!isActive()) return;
    ctx.shell.pageReady().catch((error: unknown) => {
      console.error("Could not ask for the opened files:", errorText(error));
    });
  });

  return {
    ready,
    saver,
    dispose() {
      if (!active) return;
      active = false;
      cleanups.forEach((cleanup) => cleanup());
      saver.dispose();
      ctx.dispose();
    },
  };
}
