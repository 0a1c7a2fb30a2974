import { describe, expect, it } from "vitest";
import {
  canPanEarlier,
  canPanLater,
  comparisonWindow,
  panAfterDrag,
  timelineDuration,
  viewportAfterWheel,
  viewportKeyAction,
  zoomIn,
  zoomOut,
  type Viewport,
} from "./viewport";

describe("comparison window", () => {
  it.each([
    { zoom: 1, pan: 0, start: 0, end: 16 },
    { zoom: 1, pan: 1, start: 0, end: 16 },
    { zoom: 2, pan: 0.5, start: 4, end: 12 },
    { zoom: 4, pan: 1, start: 12, end: 16 },
    { zoom: 8, pan: 0, start: 0, end: 2 },
    { zoom: 8, pan: 1, start: 14, end: 16 },
    // Pan is clamped to [0, 1].
    { zoom: 2, pan: 1.7, start: 8, end: 16 },
    { zoom: 2, pan: -3, start: 0, end: 8 },
  ] as const)("zoom $zoom, pan $pan over 16 s", ({ zoom, pan, start, end }) => {
    const window = comparisonWindow(16, { zoom, pan });
    expect(window.start).toBeCloseTo(start, 12);
    expect(window.end).toBeCloseTo(end, 12);
  });

  it("spans the longer file, and never less than a millisecond", () => {
    expect(timelineDuration(12, 12.012)).toBe(12.012);
    expect(timelineDuration(12, null)).toBe(12);
    expect(timelineDuration(null, undefined)).toBe(0.001);
    expect(timelineDuration(0, Number.NaN)).toBe(0.001);
  });
});

describe("zoom and pan controls", () => {
  it("zooms in doubling up to 8 and out halving down to 1", () => {
    expect([1, 2, 4, 8].map((z) => zoomIn(z as 1 | 2 | 4 | 8))).toEqual([2, 4, 8, 8]);
    expect([1, 2, 4, 8].map((z) => zoomOut(z as 1 | 2 | 4 | 8))).toEqual([1, 1, 2, 4]);
  });

  it.each([
    [{ zoom: 1, pan: 0 }, false, false],
    [{ zoom: 1, pan: 0.5 }, false, false],
    [{ zoom: 2, pan: 0 }, false, true],
    [{ zoom: 2, pan: 0.4 }, true, true],
    [{ zoom: 8, pan: 1 }, true, false],
  ] as const)("at %o earlier %s, later %s", (viewport, earlier, later) => {
    expect(canPanEarlier(viewport)).toBe(earlier);
    expect(canPanLater(viewport)).toBe(later);
  });

  it("pans against a drag by the share of the plot width", () => {
    const at: Viewport = { zoom: 4, pan: 0.5 };
    expect(panAfterDrag(at, 100, 1000).pan).toBeCloseTo(0.4, 12);
    expect(panAfterDrag(at, -250, 1000).pan).toBeCloseTo(0.75, 12);
    expect(panAfterDrag(at, 5000, 1000).pan).toBe(0);
    expect(panAfterDrag(at, 10, 0)).toBe(at);
  });

  const at: Viewport = { zoom: 2, pan: 0.5 };

  it.each([
    ["Escape", { kind: "close" }],
    ["ArrowLeft", { kind: "viewport", viewport: { zoom: 2, pan: 0.4 } }],
    ["ArrowRight", { kind: "viewport", viewport: { zoom: 2, pan: 0.6 } }],
    ["+", { kind: "viewport", viewport: { zoom: 4, pan: 0.5 } }],
    ["=", { kind: "viewport", viewport: { zoom: 4, pan: 0.5 } }],
    ["-", { kind: "viewport", viewport: { zoom: 1, pan: 0.5 } }],
    ["a", null],
    ["Tab", null],
  ])("key %s", (key, expected) => {
    const action = viewportKeyAction(key, at);
    if (action?.kind === "viewport") {
      expect(action.viewport.zoom).toBe((expected as { viewport: Viewport }).viewport.zoom);
      expect(action.viewport.pan).toBeCloseTo((expected as { viewport: Viewport }).viewport.pan, 12);
    } else {
      expect(action).toEqual(expected);
    }
  });

  const wheel = (deltaX: number, deltaY: number, ctrlKey = false, metaKey = false) => ({
    deltaX,
    deltaY,
    ctrlKey,
    metaKey,
  });

  it.each([
    ["Ctrl + wheel up zooms in", wheel(0, -100, true), at, { zoom: 4, pan: 0.5 }],
    ["Cmd + wheel down zooms out", wheel(0, 100, false, true), at, { zoom: 1, pan: 0.5 }],
    ["horizontal movement pans by movement / 1000", wheel(150, 0), at, { zoom: 2, pan: 0.65 }],
    ["vertical movement alone is left to the page", wheel(0, 120), at, null],
    ["at zoom 1 horizontal movement does nothing", wheel(150, 0), { zoom: 1, pan: 0 }, null],
  ] as const)("%s", (_name, input, viewport, expected) => {
    const next = viewportAfterWheel(input, viewport as Viewport);
    if (expected === null) {
      expect(next).toBeNull();
    } else {
      expect(next?.zoom).toBe(expected.zoom);
      expect(next?.pan).toBeCloseTo(expected.pan, 12);
    }
  });
});
