// Maths of the windowed track list: rows have one fixed height, so the rows
// in view follow from the scroll offset alone and only those (plus a few on
// either side) are rendered. All lengths in CSS pixels.

export interface WindowRange {
  /** First rendered row. */
  start: number;
  /** One past the last rendered row. */
  end: number;
  /** Offset of row `start` from the top of the rows. */
  offsetTop: number;
  /** Height of all rows together; the scroll area's content height. */
  totalHeight: number;
}

/**
 * The rows to render for a scroll offset (from the top of the first row) and
 * a viewport height, with `overscan` extra rows above and below. Negative or
 * non-finite offsets count as 0; an offset past the end shows the last rows.
 */
export function visibleRange(
  scrollTop: number,
  viewportHeight: number,
  rowHeight: number,
  rowCount: number,
  overscan: number,
): WindowRange {
  const count = Math.max(0, Math.floor(rowCount));
  const totalHeight = count * rowHeight;
  if (count === 0 || !(rowHeight > 0)) return { start: 0, end: 0, offsetTop: 0, totalHeight };
  const viewport = Number.isFinite(viewportHeight) && viewportHeight > 0 ? viewportHeight : 0;
  const maxScroll = Math.max(0, totalHeight - viewport);
  const top = Number.isFinite(scrollTop) ? Math.min(Math.max(0, scrollTop), maxScroll) : 0;
  const first = Math.min(count - 1, Math.floor(top / rowHeight));
  // At least one row, so a list that is not laid out yet still renders something.
  const last = Math.min(count, Math.max(first + 1, Math.ceil((top + viewport) / rowHeight)));
  const pad = Math.max(0, Math.floor(overscan));
  const start = Math.max(0, first - pad);
  const end = Math.min(count, last + pad);
  return { start, end, offsetTop: start * rowHeight, totalHeight };
}

/**
 * The scroll offset that brings row `index` fully into view with the least
 * movement; the current offset when it already is.
 */
export function scrollToReveal(
  index: number,
  scrollTop: number,
  viewportHeight: number,
  rowHeight: number,
): number {
  const rowTop = index * rowHeight;
  const rowBottom = rowTop + rowHeight;
  if (rowTop < scrollTop) return rowTop;
  if (rowBottom > scrollTop + viewportHeight) return Math.max(0, rowBottom - viewportHeight);
  return scrollTop;
}
