// The track table: toolbar (search, status pills, sort), a header and a
// windowed list of rows. Only the rows in view (plus an overscan) are in the
// document, so thousands of tracks scroll and update as cheaply as a few.
// Filtering and sorting are recomputed only when the track list or the query
// changes; import and processing progress do not reach this component.

import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { removeTrack, setAllSelected, setTrackSelected } from "../../app/actions";
import type { LibraryTrack } from "../../client/types";
import {
  applyTableQueryAfter,
  DEFAULT_TABLE_QUERY,
  isFilterActive,
  SORT_OPTIONS,
  STATUS_FILTERS,
  type ShownRows,
  type SortKey,
  type TableQuery,
} from "../../format/tableQuery";
import { failedTooltip } from "../../format/track";
import { useApp, useAppState } from "../appContext";
import { gridTemplate, minimumRowWidth, visibleColumns } from "./columns";
import { selectAllValue, selectTrack, shiftRange } from "./selection";
import { TrackRow, type RowHandlers } from "./TrackRow";
import { useMediaQuery } from "./useMediaQuery";
import { scrollToReveal, visibleRange } from "./windowing";
import "../../styles/library.css";

/** Fixed row height in CSS pixels; handed to the stylesheet as --row-height. */
export const ROW_HEIGHT_PX = 52;
/** Row height of short windows, where every row counts. */
export const COMPACT_ROW_HEIGHT_PX = 36;
/** Windows this short get the compact rows (the stylesheet's compact layout uses the same query). */
export const COMPACT_HEIGHT_QUERY = "(max-height: 960px)";

/** Height of the sticky column header inside the scroll area. */
export const HEADER_HEIGHT_PX = 36;
/** Rows rendered beyond each edge of the viewport. */
export const OVERSCAN_ROWS = 8;

export const NO_MATCH_TEXT = "No tracks match the active search or status filter.";
export const SEARCH_PLACEHOLDER = "Filter tracks, artists, format...";
/** The placeholder where the toolbar is short of room; the field's tooltip keeps it whole. */
export const SEARCH_PLACEHOLDER_SHORT = "Filter tracks";
/** Below this width of the library area the toolbar's search field is too short for its placeholder. */
export const SHORT_SEARCH_WIDTH_PX = 1000;

interface ErrorTooltip {
  trackId: string;
  top: number;
  left: number;
}

export interface TrackTableProps {
  /** Width of the library area in CSS pixels (0 while not laid out). */
  areaWidth: number;
  /**
   * Read when the table mounts. True for a table that replaces the drop zone: it draws its
   * frame without rows; the rows in view follow in the next two tasks (once the table is laid
   * out) and the overscan in the one after. Each of these tasks re-renders the table alone.
   */
  appearing?: boolean;
}

export function TrackTable({ areaWidth, appearing: appearingAtMount = false }: TrackTableProps) {
  const ctx = useApp();
  const tracks = useAppState((s) => s.tracks);
  const simple = useAppState((s) => s.simpleMode);
  const processing = useAppState((s) => s.processing);
  const targetLufs = useAppState((s) => s.targetLufs);
  const inspectedId = useAppState((s) => s.selectedTrackId);
  const roots = useAppState((s) => s.musicRoots);
  const rowHeight = useMediaQuery(COMPACT_HEIGHT_QUERY) ? COMPACT_ROW_HEIGHT_PX : ROW_HEIGHT_PX;

  const [query, setQuery] = useState<TableQuery>(DEFAULT_TABLE_QUERY);
  // Progress changes of a batch keep the rows where they are without a new query.
  const lastShown = useRef<ShownRows | null>(null);
  const shown = useMemo(() => {
    const rows = applyTableQueryAfter(lastShown.current, tracks, query, roots);
    lastShown.current = { tracks, query, roots, shown: rows };
    return rows;
  }, [tracks, query, roots]);
  const shownIds = useMemo(() => shown.map((track) => track.id), [shown]);

  const columns = visibleColumns(areaWidth, simple);
  const template = gridTemplate(columns);
  const minWidth = `${minimumRowWidth(columns)}px`;

  // ---- Windowing ----
  const scroller = useRef<HTMLDivElement>(null);
  const [viewport, setViewport] = useState({ top: 0, height: 0 });
  const rowsViewport = () => {
    const height = viewport.height > 0 ? viewport.height : window.innerHeight || 800;
    return Math.max(rowHeight, height - HEADER_HEIGHT_PX);
  };
  // The first drawing of the table holds only the rows in view; the overscan follows in a
  // task of its own, so a table that appears with thousands of tracks paints in a short one.
  // A table that replaces the drop zone draws its frame alone first; then the rows in view
  // come in two halves, a task each, before the overscan.
  const [appearing, setAppearing] = useState(appearingAtMount);
  useEffect(() => {
    if (!appearing) return;
    const timer = setTimeout(() => setAppearing(false), 0);
    return () => clearTimeout(timer);
  }, [appearing]);
  const [overscan, setOverscan] = useState(0);
  const [rowsHalved, setRowsHalved] = useState(appearing);
  useEffect(() => {
    if (appearing || !rowsHalved) return;
    const timer = setTimeout(() => setRowsHalved(false), 0);
    return () => clearTimeout(timer);
  }, [appearing, rowsHalved]);
  useEffect(() => {
    if (appearing || rowsHalved) return;
    const timer = setTimeout(() => setOverscan(OVERSCAN_ROWS), 0);
    return () => clearTimeout(timer);
  }, [appearing, rowsHalved]);
  const rowCount = appearing ? 0 : shown.length;
  const inView = visibleRange(viewport.top, rowsViewport(), rowHeight, rowCount, overscan);
  const range = rowsHalved
    ? { ...inView, end: inView.start + Math.ceil((inView.end - inView.start) / 2) }
    : inView;
  const rangeRef = useRef(range);
  rangeRef.current = range;

  useLayoutEffect(() => {
    const element = scroller.current;
    if (element === null) return;
    const measure = () =>
      setViewport((previous) =>
        previous.height === element.clientHeight
          ? previous
          : { top: element.scrollTop, height: element.clientHeight },
      );
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  // A new search, filter or order starts at the top of the list.
  const firstQuery = useRef(true);
  useEffect(() => {
    if (firstQuery.current) {
      firstQuery.current = false;
      return;
    }
    if (scroller.current !== null) scroller.current.scrollTop = 0;
    setViewport((previous) => (previous.top === 0 ? previous : { ...previous, top: 0 }));
  }, [query]);

  // ---- Error tooltip (one at a time; closed by Escape or by scrolling) ----
  const [tooltip, setTooltip] = useState<ErrorTooltip | null>(null);
  const tooltipTrack =
    tooltip === null
      ? undefined
      : shown.find((track) => track.id === tooltip.trackId && track.stage === "Failed");

  // The tooltip stays on its row's Error button: it follows the button when rows move (a
  // re-sort, a row above removed, the layout around the table changing) and closes when the
  // button is gone (the row scrolled out, the track left the list or is no longer failed).
  useLayoutEffect(() => {
    if (tooltip === null) return;
    const rows = scroller.current?.querySelectorAll<HTMLElement>('[data-testid="track-row"]') ?? [];
    const row = [...rows].find((candidate) => candidate.dataset.trackId === tooltip.trackId);
    const button = row?.querySelector<HTMLElement>('[data-testid="error-button"]');
    if (button === null || button === undefined) {
      setTooltip(null);
      return;
    }
    const place = errorTooltipPlace(tooltip.trackId, button);
    if (place.top !== tooltip.top || place.left !== tooltip.left) setTooltip(place);
  });

  // A batch changes every row it touches: an open tooltip is closed when one starts.
  useEffect(() => {
    if (processing) setTooltip(null);
  }, [processing]);

  useEffect(() => {
    if (tooltip === null) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") setTooltip(null);
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [tooltip !== null]);

  const onScroll = () => {
    const element = scroller.current;
    if (element === null) return;
    setTooltip(null);
    const next = visibleRange(element.scrollTop, rowsViewport(), rowHeight, shown.length, overscan);
    // Re-render only when the rendered rows change, not for every pixel.
    const current = rangeRef.current;
    const resized = viewport.height !== element.clientHeight;
    if (next.start !== current.start || next.end !== current.end || resized) {
      setViewport({ top: element.scrollTop, height: element.clientHeight });
    }
  };

  // ---- Keyboard focus follows the selection ----
  const pendingFocus = useRef<string | null>(null);
  useEffect(() => {
    const id = pendingFocus.current;
    const element = scroller.current;
    if (id === null || element === null) return;
    for (const row of element.querySelectorAll<HTMLElement>('[data-testid="track-row"]')) {
      if (row.dataset.trackId === id) {
        pendingFocus.current = null;
        row.focus({ preventScroll: true });
        return;
      }
    }
  });

  // Handlers read the latest values through a ref so their identity is
  // stable and the memoised rows are not re-rendered by a new closure.
  const latest = useRef({ shown, shownIds, rowHeight });
  latest.current = { shown, shownIds, rowHeight };
  const anchor = useRef<string | null>(null);

  const reveal = useCallback((index: number) => {
    const element = scroller.current;
    if (element === null) return;
    const height = element.clientHeight > 0 ? element.clientHeight : window.innerHeight || 800;
    const { rowHeight: row } = latest.current;
    const rowsHeight = Math.max(row, height - HEADER_HEIGHT_PX);
    const top = scrollToReveal(index, element.scrollTop, rowsHeight, row);
    if (top !== element.scrollTop) element.scrollTop = top;
    setViewport({ top, height: element.clientHeight });
  }, []);

  const handlers = useMemo<RowHandlers>(
    () => ({
      select: (trackId) => selectTrack(ctx, trackId),
      toggleChecked: (trackId, shiftKey, input) => {
        const track = ctx.store.get().tracks.find((candidate) => candidate.id === trackId);
        if (track === undefined) return;
        const next = !track.selected;
        const ids = shiftKey ? shiftRange(latest.current.shownIds, anchor.current, trackId) : null;
        if (ids !== null) setAllSelected(ctx, ids, next);
        else setTrackSelected(ctx, trackId, next);
        anchor.current = trackId;
        // The box shows the stored value, also when the change was refused.
        const stored = ctx.store.get().tracks.find((candidate) => candidate.id === trackId);
        input.checked = stored?.selected ?? false;
      },
      remove: (trackId) => removeTrack(ctx, trackId),
      toggleError: (trackId, button) => {
        setTooltip((open) => (open?.trackId === trackId ? null : errorTooltipPlace(trackId, button)));
      },
      keyDown: (trackId, event) => {
        // Keys typed into a control inside the row belong to that control.
        if (event.target !== event.currentTarget) return;
        const { shown: rows, shownIds: ids } = latest.current;
        const index = ids.indexOf(trackId);
        if (event.key === "Enter") {
          event.preventDefault();
          selectTrack(ctx, trackId);
        } else if (event.key === " " || event.key === "Spacebar") {
          event.preventDefault();
          const track = rows[index];
          if (track !== undefined) setTrackSelected(ctx, trackId, !track.selected);
        } else if (event.key === "ArrowDown" || event.key === "ArrowUp") {
          event.preventDefault();
          const nextIndex = index + (event.key === "ArrowDown" ? 1 : -1);
          const next = rows[nextIndex];
          if (next === undefined) return;
          selectTrack(ctx, next.id);
          pendingFocus.current = next.id;
          reveal(nextIndex);
        }
      },
    }),
    [ctx, reveal],
  );

  // ---- Header ----
  const allChecked = shown.length > 0 && shown.every((track) => track.selected);
  const someChecked = !allChecked && shown.some((track) => track.selected);
  const selectAllBox = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (selectAllBox.current !== null) selectAllBox.current.indeterminate = someChecked;
  }, [someChecked]);

  const inspectedIndex = inspectedId === null ? -1 : shownIds.indexOf(inspectedId);
  const tabbableId =
    inspectedIndex >= range.start && inspectedIndex < range.end
      ? inspectedId
      : (shown[range.start]?.id ?? null);

  const setSort = (sort: SortKey) => setQuery((q) => ({ ...q, sort }));
  const filterActive = isFilterActive(query);

  return (
    <section class="track-table" aria-label="Tracks" style={{ "--row-height": `${rowHeight}px` }}>
      <div class="table-toolbar">
        <input
          type="search"
          class="table-toolbar__search"
          placeholder={
            areaWidth > 0 && areaWidth < SHORT_SEARCH_WIDTH_PX ? SEARCH_PLACEHOLDER_SHORT : SEARCH_PLACEHOLDER
          }
          aria-label={SEARCH_PLACEHOLDER}
          title={SEARCH_PLACEHOLDER}
          value={query.search}
          data-testid="track-search"
          onInput={(event) => {
            const search = (event.currentTarget as HTMLInputElement).value;
            setQuery((q) => ({ ...q, search }));
          }}
        />
        <div class="pill-group" role="group" aria-label="Status filter">
          {STATUS_FILTERS.map((filter) => (
            <button
              type="button"
              key={filter.id}
              class="pill"
              aria-pressed={query.status === filter.id}
              data-testid={`status-filter-${filter.id}`}
              onClick={() => setQuery((q) => ({ ...q, status: filter.id }))}
            >
              {filter.label}
            </button>
          ))}
        </div>
        <div class="table-toolbar__sort">
          <select
            class="select"
            aria-label="Sort order"
            value={query.sort}
            data-testid="sort-select"
            onChange={(event) => setSort((event.currentTarget as HTMLSelectElement).value as SortKey)}
          >
            {SORT_OPTIONS.map((option) => (
              <option key={option.id} value={option.id}>
                {option.label}
              </option>
            ))}
          </select>
          {query.sort !== "import" && (
            <button
              type="button"
              class="button button--small"
              data-testid="sort-direction"
              aria-label={query.direction === "asc" ? "Ascending order" : "Descending order"}
              onClick={() => setQuery((q) => ({ ...q, direction: q.direction === "asc" ? "desc" : "asc" }))}
            >
              {query.direction === "asc" ? "Asc" : "Desc"}
            </button>
          )}
        </div>
        <span class="table-toolbar__count mono" data-testid="track-count">
          {shown.length} / {tracks.length}
        </span>
      </div>

      <div
        ref={scroller}
        class="track-table__scroller"
        role="grid"
        aria-label="Library tracks"
        aria-rowcount={shown.length + 1}
        aria-colcount={columns.length}
        data-testid="track-table"
        onScroll={onScroll}
      >
        <div
          class="track-header"
          role="row"
          aria-rowindex={1}
          style={{ gridTemplateColumns: template, minWidth }}
        >
          {columns.map((column) => (
            <div
              key={column.id}
              role="columnheader"
              class={`track-header__cell track-cell-box--${column.id}`}
              data-col={column.id}
            >
              {column.id === "select" ? (
                <input
                  ref={selectAllBox}
                  type="checkbox"
                  class="row-check"
                  checked={allChecked}
                  disabled={processing || shown.length === 0}
                  aria-label="Select all tracks"
                  data-testid="select-all"
                  onClick={(event) => {
                    const rows = latest.current.shown;
                    setAllSelected(ctx, latest.current.shownIds, selectAllValue(rows));
                    const input = event.currentTarget as HTMLInputElement;
                    input.checked =
                      rows.length > 0 &&
                      rowsStillChecked(ctx.store.get().tracks, latest.current.shownIds);
                  }}
                />
              ) : (
                column.label
              )}
            </div>
          ))}
        </div>

        {shown.length === 0 ? (
          <div class="track-table__empty" data-testid="no-match">
            <p>{NO_MATCH_TEXT}</p>
            {filterActive && (
              <button
                type="button"
                class="button"
                data-testid="reset-filters"
                onClick={() => setQuery(DEFAULT_TABLE_QUERY)}
              >
                Reset filters
              </button>
            )}
          </div>
        ) : (
          <div class="track-table__rows" style={{ height: `${range.totalHeight}px`, minWidth }}>
            <div style={{ transform: `translateY(${range.offsetTop}px)` }}>
              {shown.slice(range.start, range.end).map((track, offset) => (
                <TrackRow
                  key={track.id}
                  track={track}
                  rowIndex={range.start + offset + 2}
                  columns={columns}
                  template={template}
                  inspected={track.id === inspectedId}
                  tabbable={track.id === tabbableId}
                  processing={processing}
                  targetLufs={targetLufs}
                  roots={roots}
                  errorOpen={tooltip?.trackId === track.id}
                  handlers={handlers}
                />
              ))}
            </div>
          </div>
        )}
      </div>

      {tooltip !== null && tooltipTrack !== undefined && (
        <div
          class="error-tooltip"
          role="tooltip"
          data-testid="error-tooltip"
          style={{ top: `${tooltip.top}px`, left: `${tooltip.left}px` }}
        >
          {failedTooltip(tooltipTrack)}
        </div>
      )}
    </section>
  );
}

/** Where the error tooltip of `trackId` stands: below its Error button, right edges aligned. */
function errorTooltipPlace(trackId: string, button: HTMLElement): ErrorTooltip {
  const rect = button.getBoundingClientRect();
  return { trackId, top: rect.bottom + 6, left: Math.max(8, rect.right - 320) };
}

function rowsStillChecked(tracks: readonly LibraryTrack[], ids: readonly string[]): boolean {
  const wanted = new Set(ids);
  return tracks.every((track) => !wanted.has(track.id) || track.selected);
}
