// User actions of the frame: the dialogs that feed the import, the window
// close, destination choice, screens and modes. The Library's actions (import,
// settings, processing, retry, roots) live in libraryActions and are
// re-exported here. Each action reports failures the way the page does
// everywhere: as the back end's text, unchanged.

import { errorText } from "../client/transport";
import { isBatchBusy, type Screen } from "../state/appState";
import type { AppContext } from "./context";
import { importPaths } from "./importPaths";
import { changeSettings } from "./libraryActions";

export * from "./libraryActions";

export function setRecentActivity(ctx: AppContext, text: string): void {
  ctx.store.set({ recentActivity: text });
}

/** File dialog, then import. Refused while a processing batch runs or starts. */
export async function addFiles(ctx: AppContext): Promise<void> {
  if (isBatchBusy(ctx.store.get())) return;
  let paths: string[];
  try {
    paths = (await ctx.api.pickFilesDialog()) ?? [];
  } catch (error) {
    setRecentActivity(ctx, `Could not select files: ${errorText(error)}`);
    return;
  }
  importPaths(ctx, paths);
}

/** Folder dialog, then import of the whole folder. Refused while a batch runs or starts. */
export async function addFolder(ctx: AppContext): Promise<void> {
  if (isBatchBusy(ctx.store.get())) return;
  let folder: string | null;
  try {
    folder = await ctx.api.pickFolderDialog();
  } catch (error) {
    setRecentActivity(ctx, `Could not select folder: ${errorText(error)}`);
    return;
  }
  if (folder !== null && folder !== "") importPaths(ctx, [folder]);
}

/**
 * The user chose a destination: trimmed, ignored when empty or while
 * processing runs, stored, and from then on the back end's default no longer
 * replaces it. A settings change like any other (the library is re-planned).
 */
export function chooseDestination(ctx: AppContext, dir: string): boolean {
  return changeSettings(ctx, { destinationDir: dir });
}

/** The header's close button; the back end then runs its safe shutdown. */
export async function closeWindow(ctx: AppContext): Promise<void> {
  try {
    await ctx.shell.closeWindow();
  } catch (error) {
    ctx.notices.show(`Could not close Lumetra: ${errorText(error)}`);
  }
}

export function showScreen(ctx: AppContext, screen: Screen): void {
  ctx.store.set({ activeScreen: screen });
}

export function setSimpleMode(ctx: AppContext, simple: boolean): void {
  ctx.store.set({ simpleMode: simple });
}

export function setSettingsOpen(ctx: AppContext, open: boolean): void {
  ctx.store.set({ settingsOpen: open });
}
