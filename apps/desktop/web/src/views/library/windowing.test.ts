import { describe, expect, it } from "vitest";
import { AREA_CHROME_PX, COLUMNS, gridTemplate, minimumRowWidth, visibleColumns } from "./columns";
import { selectAllValue, shiftRange } from "./selection";
import { libraryTrack } from "./testTracks";
import { scrollToReveal, visibleRange } from "./windowing";

describe("visible range of the windowed list", () => {
  // Rows of 52 px in a 520 px viewport: 10 rows in view.
  const cases: {
    name: string;
    scrollTop: number;
    viewport: number;
    count: number;
    overscan: number;
    start: number;
    end: number;
  }[] = [
    { name: "top of 5,000 rows", scrollTop: 0, viewport: 520, count: 5000, overscan: 8, start: 0, end: 18 },
    { name: "no overscan", scrollTop: 0, viewport: 520, count: 5000, overscan: 0, start: 0, end: 10 },
    { name: "partly scrolled row counts", scrollTop: 26, viewport: 520, count: 5000, overscan: 0, start: 0, end: 11 },
    { name: "middle", scrollTop: 52 * 2500, viewport: 520, count: 5000, overscan: 8, start: 2492, end: 2518 },
    { name: "bottom", scrollTop: 52 * 4990, viewport: 520, count: 5000, overscan: 8, start: 4982, end: 5000 },
    { name: "past the end clamps to the last page", scrollTop: 1e9, viewport: 520, count: 5000, overscan: 8, start: 4982, end: 5000 },
    { name: "negative offset", scrollTop: -300, viewport: 520, count: 5000, overscan: 8, start: 0, end: 18 },
    { name: "non-finite offset", scrollTop: Number.NaN, viewport: 520, count: 5000, overscan: 2, start: 0, end: 12 },
    { name: "fewer rows than fit", scrollTop: 0, viewport: 520, count: 3, overscan: 8, start: 0, end: 3 },
    { name: "list scrolled beyond a shrunk list", scrollTop: 5200, viewport: 520, count: 4, overscan: 1, start: 0, end: 4 },
    { name: "viewport not laid out: one row plus overscan", scrollTop: 0, viewport: 0, count: 5000, overscan: 8, start: 0, end: 9 },
    { name: "empty list", scrollTop: 0, viewport: 520, count: 0, overscan: 8, start: 0, end: 0 },
  ];
  it.each(cases)("$name", ({ scrollTop, viewport, count, overscan, start, end }) => {
    const range = visibleRange(scrollTop, viewport, 52, count, overscan);
    expect([range.start, range.end]).toEqual([start, end]);
    expect(range.offsetTop).toBe(start * 52);
    expect(range.totalHeight).toBe(count * 52);
  });

  it("renders a few dozen rows of 5,000 wherever the list is scrolled", () => {
    for (let scrollTop = 0; scrollTop <= 5000 * 52; scrollTop += 977) {
      const range = visibleRange(scrollTop, 700, 52, 5000, 8);
      expect(range.end - range.start).toBeLessThanOrEqual(Math.ceil(700 / 52) + 1 + 16);
      // The rows in view are always inside the rendered ones.
      const firstVisible = Math.floor(Math.min(scrollTop, 5000 * 52 - 700) / 52);
      expect(range.start).toBeLessThanOrEqual(firstVisible);
      expect(range.end).toBeGreaterThanOrEqual(Math.min(5000, Math.ceil((Math.min(scrollTop, 5000 * 52 - 700) + 700) / 52)));
    }
  });

  it.each([
    { index: 5, scrollTop: 0, expected: 0 },
    { index: 10, scrollTop: 0, expected: 52 },
    { index: 3, scrollTop: 520, expected: 156 },
    { index: 12, scrollTop: 520, expected: 520 },
  ])("reveals row $index from offset $scrollTop", ({ index, scrollTop, expected }) => {
    expect(scrollToReveal(index, scrollTop, 520, 52)).toBe(expected);
  });
});

describe("columns", () => {
  const ids = (width: number, simple: boolean) => visibleColumns(width, simple).map((column) => column.id);
  const all = COLUMNS.map((column) => column.id);
  const without = (...folded: string[]) => all.filter((id) => !folded.includes(id));
  // The library area at 1440 px, with the explorer (260 px) and, after it, the inspector (340 px).
  it.each([
    { name: "not laid out yet: nothing folds", width: 0, simple: false, expected: all },
    { name: "every column fits", width: 1300, simple: false, expected: all },
    { name: "1440 px: sample peak and duration fold first", width: 1180, simple: false, expected: without("samplePeak", "duration") },
    {
      name: "1440 px with the inspector: BPM, key and the true peak stay",
      width: 840,
      simple: false,
      expected: without("samplePeak", "duration", "format", "file", "integrated"),
    },
    {
      // The inspector shows the selected track's folder; the table keeps BPM and key.
      name: "1280 px with the inspector: the folder folds before BPM and key",
      width: 680,
      simple: false,
      expected: ["select", "track", "dj", "gain", "bpm", "key", "status"],
    },
    {
      name: "960 px: the track's identity, DJ loudness, gain, BPM and key",
      width: 760,
      simple: false,
      expected: ["select", "track", "folder", "dj", "gain", "bpm", "key", "status"],
    },
    { name: "very narrow: what never folds", width: 400, simple: false, expected: ["select", "track", "dj", "status"] },
    { name: "Simple mode: identity, DJ loudness and status", width: 1400, simple: true, expected: ["select", "track", "folder", "dj", "status"] },
  ])("$name", ({ width, simple, expected }) => {
    expect(ids(width, simple)).toEqual(expected);
  });

  it("folds one column at a time, and only as many as the width needs", () => {
    let shown = COLUMNS.length;
    for (let width = 1400; width >= 300; width -= 2) {
      const columns = visibleColumns(width, false);
      expect(shown - columns.length).toBeLessThanOrEqual(1);
      shown = columns.length;
      const fits = minimumRowWidth(columns) <= width - AREA_CHROME_PX;
      const neverFolding = columns.every((column) => column.fold === 0);
      expect(fits || neverFolding).toBe(true);
      // Folding one column fewer would not have fitted.
      const next = COLUMNS.filter((c) => !columns.includes(c) && c.fold > 0).sort((a, b) => a.fold - b.fold)[0];
      if (next !== undefined) expect(minimumRowWidth(columns) + next.minPx).toBeGreaterThan(width - AREA_CHROME_PX);
    }
  });

  it("keeps one column list per set of columns, so memoised rows keep it", () => {
    expect(visibleColumns(760, false)).toBe(visibleColumns(770, false));
    expect(gridTemplate(visibleColumns(400, false))).toBe(
      "34px minmax(120px, 2.2fr) minmax(90px, 0.5fr) minmax(134px, 1.4fr)",
    );
  });
});

describe("checkbox ranges", () => {
  const ids = ["a", "b", "c", "d", "e"];
  it.each([
    { anchor: "b", clicked: "d", expected: ["b", "c", "d"] },
    { anchor: "d", clicked: "b", expected: ["b", "c", "d"] },
    { anchor: "c", clicked: "c", expected: ["c"] },
    { anchor: null, clicked: "c", expected: null },
    { anchor: "gone", clicked: "c", expected: null },
  ])("$anchor → $clicked", ({ anchor, clicked, expected }) => {
    expect(shiftRange(ids, anchor, clicked)).toEqual(expected);
  });

  it("select-all unchecks only when every row is checked", () => {
    const t = (selected: boolean) => libraryTrack(`/m/${Math.random()}.wav`, "Ready", { selected });
    expect(selectAllValue([t(true), t(true)])).toBe(false);
    expect(selectAllValue([t(true), t(false)])).toBe(true);
    expect(selectAllValue([])).toBe(true);
  });
});
