// The Music Explorer on the left of the Library screen: the active batch and
// the saved music roots, expanded or collapsed to a narrow rail.

import { useMemo, useState } from "preact/hooks";
import {
  addRootFolder,
  cancelImport,
  importPaths,
  isImportBusy,
  openFolder,
  removeRootFolder,
} from "../../app/actions";
import { lastPathComponent } from "../../app/importPaths";
import { batchStatusWord } from "../../format/batch";
import { countTracksUnderRoot, highlightedRoot } from "../../format/roots";
import { trackCountText } from "../../format/track";
import { useApp, useAppState } from "../appContext";
import "../../styles/library.css";

export const CLEAR_TITLE = "Clear all tracks from active library session";
export const CLEAR_DISABLED_TITLE = "Cannot clear library while processing is active";
export const EXPLORER_CANCEL_TITLE = "Cancel track import and analysis";

function IconFolder({ size = 16 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2"
      stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">
      <path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z" />
    </svg>
  );
}

function IconRescan() {
  return (
    <svg width="14" height="14" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2"
      stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">
      <path d="M21 12a9 9 0 1 1-2.64-6.36" />
      <path d="M21 3v6h-6" />
    </svg>
  );
}

function IconExternal() {
  return (
    <svg width="14" height="14" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2"
      stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">
      <path d="M14 3h7v7" />
      <path d="M10 14 21 3" />
      <path d="M21 14v5a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h5" />
    </svg>
  );
}

export interface MusicExplorerProps {
  /** The root last loaded, kept by the screen so it survives collapsing. */
  selectedRoot: string | null;
  onSelectRoot: (root: string) => void;
  /** Asks for the clear-library confirmation. */
  onRequestClear: () => void;
}

export function MusicExplorer({ selectedRoot, onSelectRoot, onRequestClear }: MusicExplorerProps) {
  const ctx = useApp();
  const [collapsed, setCollapsed] = useState(false);
  const roots = useAppState((s) => s.musicRoots);
  const tracks = useAppState((s) => s.tracks);
  const processing = useAppState((s) => s.processing);
  const importBusy = useAppState((s) => isImportBusy(s));
  const status = useAppState((s) => batchStatusWord(s));

  const counts = useMemo(() => roots.map((root) => countTracksUnderRoot(tracks, root)), [roots, tracks]);
  const highlighted = highlightedRoot(roots, selectedRoot);

  const loadRoot = (root: string) => {
    onSelectRoot(root);
    importPaths(ctx, [root]);
  };

  if (collapsed) {
    return (
      <aside
        class="explorer explorer--collapsed"
        aria-label="Music Explorer"
        data-testid="music-explorer"
        data-collapsed="true"
      >
        <button
          type="button"
          class="icon-button"
          title="Expand Sidebar"
          aria-label="Expand Sidebar"
          data-testid="explorer-expand"
          onClick={() => setCollapsed(false)}
        >
          »
        </button>
        <button
          type="button"
          class="icon-button"
          title="Add"
          aria-label="Add root folder"
          data-testid="explorer-add-root"
          onClick={() => void addRootFolder(ctx)}
        >
          +
        </button>
        {roots.map((root) => (
          <button
            type="button"
            key={root}
            class={`icon-button${root === highlighted ? " icon-button--active" : ""}`}
            title={root}
            aria-label={lastPathComponent(root)}
            disabled={processing}
            data-testid="rail-root"
            onClick={() => loadRoot(root)}
          >
            <IconFolder />
          </button>
        ))}
      </aside>
    );
  }

  return (
    <aside class="explorer" aria-label="Music Explorer" data-testid="music-explorer" data-collapsed="false">
      <div class="explorer__head">
        <span class="explorer__heading">MUSIC EXPLORER</span>
        <div class="explorer__head-tools">
          <button
            type="button"
            class="icon-button icon-button--small"
            title="Collapse Sidebar"
            aria-label="Collapse Sidebar"
            data-testid="explorer-collapse"
            onClick={() => setCollapsed(true)}
          >
            «
          </button>
          <button
            type="button"
            class="button button--small"
            data-testid="explorer-add-root"
            onClick={() => void addRootFolder(ctx)}
          >
            Add
          </button>
        </div>
      </div>

      <section class="explorer__block" aria-label="Active batch">
        <span class="explorer__block-title">ACTIVE BATCH</span>
        <div class="explorer__batch">
          <span class="explorer__batch-count" data-testid="batch-count">
            {trackCountText(tracks.length)}
          </span>
          <span
            class={`explorer__batch-status explorer__batch-status--${status.toLowerCase()}`}
            data-testid="batch-status"
          >
            {status}
          </span>
        </div>
        <div class="explorer__batch-tools">
          {importBusy && (
            <button
              type="button"
              class="button button--small"
              title={EXPLORER_CANCEL_TITLE}
              data-testid="explorer-import-cancel"
              onClick={() => cancelImport(ctx)}
            >
              Cancel
            </button>
          )}
          {tracks.length > 0 && (
            <button
              type="button"
              class="button button--small button--danger-outline"
              title={processing ? CLEAR_DISABLED_TITLE : CLEAR_TITLE}
              disabled={processing}
              data-testid="clear-library-button"
              onClick={onRequestClear}
            >
              Clear
            </button>
          )}
        </div>
      </section>

      <section class="explorer__block explorer__block--roots" aria-label="Saved music roots">
        <span class="explorer__block-title">SAVED MUSIC ROOTS ({roots.length})</span>
        {roots.length === 0 ? (
          <div class="explorer__empty">
            <strong>No Root Folders Yet</strong>
            <p class="muted">Add your music library folders for quick 1-click scanning and batch loading.</p>
            <button
              type="button"
              class="button button--small"
              data-testid="select-root-folder"
              onClick={() => void addRootFolder(ctx)}
            >
              + Select Root Folder
            </button>
          </div>
        ) : (
          <ul class="root-list">
            {roots.map((root, index) => (
              <li
                key={root}
                class={`root-row${root === highlighted ? " root-row--selected" : ""}`}
                data-testid="root-row"
                data-root={root}
              >
                <button
                  type="button"
                  class="root-row__name"
                  title={root}
                  disabled={processing}
                  data-testid="root-load"
                  onClick={() => loadRoot(root)}
                >
                  <IconFolder size={14} />
                  <span>{lastPathComponent(root)}</span>
                </button>
                <span
                  class="root-row__count mono"
                  title="Tracks currently loaded from this root"
                  data-testid="root-count"
                >
                  {counts[index]}
                </span>
                <button
                  type="button"
                  class="icon-button icon-button--small"
                  title="Scan & Load Tracks into Batch"
                  aria-label="Scan & Load Tracks into Batch"
                  disabled={processing}
                  data-testid="root-rescan"
                  onClick={() => loadRoot(root)}
                >
                  <IconRescan />
                </button>
                <button
                  type="button"
                  class="icon-button icon-button--small icon-button--danger"
                  title="Remove from Saved Roots"
                  aria-label="Remove from Saved Roots"
                  data-testid="root-remove"
                  onClick={() => removeRootFolder(ctx, root)}
                >
                  ×
                </button>
                <button
                  type="button"
                  class="icon-button icon-button--small"
                  title="Open folder"
                  aria-label="Open folder"
                  data-testid="root-open"
                  onClick={() => void openFolder(ctx, root)}
                >
                  <IconExternal />
                </button>
              </li>
            ))}
          </ul>
        )}
      </section>
    </aside>
  );
}
