// The empty library: a drop target and the three ways to start a batch.
// Native drops anywhere on the window are imported by the frame; this zone
// also accepts page-level drops of files that carry their path.

import { useEffect, useRef, useState } from "preact/hooks";
import { importPaths, setRecentActivity } from "../../app/actions";
import { importFromDjSoftware } from "../../app/djSoftware";
import type { AppContext } from "../../app/context";
import { errorText } from "../../client/transport";
import { isBatchBusy } from "../../state/appState";
import { useApp, useAppState } from "../appContext";
import { IconUpload } from "../icons";
import "../../styles/library.css";

export const DROP_TITLE = "Drag & Drop DJ Tracks or Folders Here";
export const DROP_LINE = "Offline, local & immutable processing • BS.1770-4 compliant.";
export const FORMAT_PILLS: readonly string[] = ["WAV", "AIFF", "FLAC", "MP3", "M4A"];
const BAR_COUNT = 96;

// Heights of the decorative bars: a fixed, loudness-curve-like shape, so the
// emblem looks the same on every start.
const BAR_HEIGHTS: readonly number[] = Array.from({ length: BAR_COUNT }, (_, index) => {
  const phase = index / BAR_COUNT;
  const envelope = 0.35 + 0.65 * Math.sin(Math.PI * phase);
  const ripple = 0.55 + 0.45 * Math.abs(Math.sin(index * 1.7) * Math.cos(index * 0.43));
  return Math.round(12 + 52 * envelope * ripple);
});

// The drop zone's own dialog wording; the header's shortcuts use the frame's.
async function selectAudioFiles(ctx: AppContext): Promise<void> {
  if (isBatchBusy(ctx.store.get())) return;
  let paths: string[];
  try {
    paths = (await ctx.api.pickFilesDialog()) ?? [];
  } catch (error) {
    setRecentActivity(ctx, `Could not select audio files: ${errorText(error)}`);
    return;
  }
  importPaths(ctx, paths);
}

async function selectFolder(ctx: AppContext): Promise<void> {
  if (isBatchBusy(ctx.store.get())) return;
  let folder: string | null;
  try {
    folder = await ctx.api.pickFolderDialog();
  } catch (error) {
    setRecentActivity(ctx, `Could not open folder picker: ${errorText(error)}`);
    return;
  }
  if (folder !== null && folder !== "") importPaths(ctx, [folder]);
}

/** Absolute paths of dropped files, where the platform exposes them on the File objects. */
export function droppedFilePaths(transfer: DataTransfer | null | undefined): string[] {
  if (transfer === null || transfer === undefined) return [];
  const paths: string[] = [];
  for (const file of Array.from(transfer.files ?? [])) {
    const path = (file as File & { path?: unknown }).path;
    if (typeof path === "string" && path !== "") paths.push(path);
  }
  return paths;
}

export function DropZone() {
  const ctx = useApp();
  const busy = useAppState((s) => isBatchBusy(s));
  const nativeDrag = useAppState((s) => s.dragActive);
  const [over, setOver] = useState(false);

  const zone = useRef<HTMLDivElement>(null);
  const latest = useRef({ busy, ctx });
  latest.current = { busy, ctx };

  // Listeners are added directly (not as JSX props) so that the drag events
  // are heard under their DOM names in every engine.
  useEffect(() => {
    const element = zone.current;
    if (element === null) return;
    const onDragOver = (event: DragEvent) => {
      event.preventDefault();
      if (event.dataTransfer) event.dataTransfer.dropEffect = latest.current.busy ? "none" : "copy";
      setOver(true);
    };
    const onDragLeave = (event: DragEvent) => {
      const next = event.relatedTarget;
      if (next instanceof Node && element.contains(next)) return;
      setOver(false);
    };
    const onDrop = (event: DragEvent) => {
      event.preventDefault();
      setOver(false);
      importPaths(latest.current.ctx, droppedFilePaths(event.dataTransfer));
    };
    element.addEventListener("dragenter", onDragOver);
    element.addEventListener("dragover", onDragOver);
    element.addEventListener("dragleave", onDragLeave);
    element.addEventListener("drop", onDrop);
    return () => {
      element.removeEventListener("dragenter", onDragOver);
      element.removeEventListener("dragover", onDragOver);
      element.removeEventListener("dragleave", onDragLeave);
      element.removeEventListener("drop", onDrop);
    };
  }, []);

  const highlighted = !busy && (over || nativeDrag);

  return (
    <div
      class={`drop-zone${highlighted ? " drop-zone--active" : ""}`}
      data-testid="drop-zone"
      data-active={highlighted ? "true" : "false"}
      ref={zone}
    >
      <div class="drop-zone__emblem" aria-hidden="true">
        <IconUpload size={34} />
      </div>
      <div class="drop-zone__bars" aria-hidden="true">
        {BAR_HEIGHTS.map((height, index) => (
          <span key={index} class="drop-zone__bar" style={{ height: `${height}%` }} />
        ))}
      </div>
      <h2 class="drop-zone__title">{DROP_TITLE}</h2>
      <p class="drop-zone__line muted">{DROP_LINE}</p>
      <div class="drop-zone__formats">
        {FORMAT_PILLS.map((format) => (
          <span key={format} class="format-pill mono">
            {format}
          </span>
        ))}
      </div>
      <div class="drop-zone__actions">
        <button
          type="button"
          class="button button--primary"
          disabled={busy}
          data-testid="select-files-button"
          onClick={() => void selectAudioFiles(ctx)}
        >
          Select Audio Files
        </button>
        <button
          type="button"
          class="button"
          disabled={busy}
          data-testid="add-folder-recursive-button"
          onClick={() => void selectFolder(ctx)}
        >
          Add Folder (Recursive)
        </button>
        <button
          type="button"
          class="button"
          disabled={busy}
          data-testid="import-dj-software-button"
          onClick={() => void importFromDjSoftware(ctx)}
        >
          Import from DJ Software…
        </button>
      </div>
    </div>
  );
}
