import { describe, expect, it } from "vitest";
import { backingStoreSize, createRedrawQueue, drawWaveform, pixelRatio, prepareCanvas, type Painter } from "./draw";
import { waveformLayout } from "./geometry";
import { ceilingAmplitude } from "./levels";
import { monoEnvelope } from "./testEnvelopes";

describe("redraw queue", () => {
  it("runs only the latest of many requests, once per frame", () => {
    const frames: (() => void)[] = [];
    const queue = createRedrawQueue((callback) => {
      frames.push(callback);
      return () => {};
    });
    const runs: string[] = [];
    queue.request(() => runs.push("a"));
    queue.request(() => runs.push("b"));
    queue.request(() => runs.push("c"));
    expect(frames).toHaveLength(1);
    frames[0]!();
    expect(runs).toEqual(["c"]);

    // A request after the frame ran asks for the next frame.
    queue.request(() => runs.push("d"));
    expect(frames).toHaveLength(2);
    frames[1]!();
    expect(runs).toEqual(["c", "d"]);
  });

  it("drops a pending redraw when cancelled", () => {
    let cancelled = 0;
    let pending: (() => void) | null = null;
    const queue = createRedrawQueue((callback) => {
      pending = callback;
      return () => {
        cancelled += 1;
      };
    });
    const runs: string[] = [];
    queue.request(() => runs.push("a"));
    queue.cancel();
    expect(cancelled).toBe(1);
    (pending as (() => void) | null)?.();
    expect(runs).toEqual([]);
  });
});

describe("device pixels", () => {
  it.each([
    [300, 136, 1, { width: 300, height: 136 }],
    [300, 136, 2, { width: 600, height: 272 }],
    [301, 97, 1.5, { width: 452, height: 146 }],
  ])("%d × %d CSS px at ratio %d", (width, height, ratio, expected) => {
    expect(backingStoreSize(width, height, ratio)).toEqual(expected);
  });

  it("treats an unknown ratio as 1", () => {
    expect([pixelRatio(undefined), pixelRatio(0), pixelRatio(Number.NaN), pixelRatio(2)]).toEqual([1, 1, 1, 2]);
  });

  it("leaves a canvas without a 2D context alone", () => {
    const canvas = document.createElement("canvas");
    expect(prepareCanvas(canvas, 300, 136, 2)).toBeNull();
  });
});

/** Records strokes with the style and dash they were drawn with. */
function recordingPainter() {
  const strokes: { style: string; dash: number[]; width: number; from: [number, number]; to: [number, number] }[] = [];
  let path: [number, number][] = [];
  let dash: number[] = [];
  const g = {
    fillStyle: "",
    strokeStyle: "",
    lineWidth: 1,
    font: "",
    textAlign: "left",
    textBaseline: "alphabetic",
    globalAlpha: 1,
    beginPath: () => {
      path = [];
    },
    closePath: () => {},
    moveTo: (x: number, y: number) => {
      path = [[x, y]];
    },
    lineTo: (x: number, y: number) => {
      path.push([x, y]);
    },
    stroke: () => {
      if (path.length === 2) {
        strokes.push({ style: String(g.strokeStyle), dash, width: g.lineWidth, from: path[0]!, to: path[1]! });
      }
    },
    fill: () => {},
    fillRect: () => {},
    fillText: () => {},
    setLineDash: (segments: number[]) => {
      dash = [...segments];
    },
    save: () => {},
    restore: () => {},
    rect: () => {},
    clip: () => {},
  };
  return { g: g as unknown as Painter, strokes };
}

describe("drawWaveform", () => {
  const layout = waveformLayout({ compact: false, width: 298, channels: 1 });
  // Ten bins of 0.1 s: one at full scale, one just under the -1 dBTP ceiling.
  const e = monoEnvelope(10, (i) => (i === 3 ? 1 : i === 6 ? 0.88 : 0.3), { sampleRate: 1000, framesPerBin: 100 });
  const base = { envelope: e, color: "#ff6a3d", window: { start: 0, end: 1 }, scale: 1, cursor: null };

  it("draws the ceiling reference dashed at ±a and highlights the bins that reach it", () => {
    const { g, strokes } = recordingPainter();
    drawWaveform(g, layout, { ...base, ceiling: ceilingAmplitude(-1) });
    const dashed = strokes.filter((s) => s.dash.length > 0);
    expect(dashed.map((s) => [s.style, s.dash, Math.round(s.from[1])])).toEqual([
      ["#ff6a3d", [4, 4], Math.round(81 - 0.8913 * 44)],
      ["#ff6a3d", [4, 4], Math.round(81 + 0.8913 * 44)],
    ]);
    const marks = strokes.filter((s) => s.dash.length === 0 && s.from[0] === s.to[0] && s.from[0] > 48);
    const highlight = marks.filter((s) => s.style === "#ff6a3d" || s.style === "#ffb84d");
    expect(highlight.map((s) => [s.style, Math.round(s.from[0] * 1000) / 1000])).toEqual([
      ["#ff6a3d", 48 + 0.35 * 250],
      ["#ffb84d", 48 + 0.65 * 250],
    ]);
  });

  it("draws no ceiling reference without a ceiling, and the cursor only inside the window", () => {
    const { g, strokes } = recordingPainter();
    drawWaveform(g, layout, { ...base, ceiling: null, cursor: 0.5 });
    expect(strokes.some((s) => s.dash.length > 0)).toBe(false);
    const cursor = strokes.filter((s) => s.style === "#f0f4f2");
    expect(cursor).toEqual([{ style: "#f0f4f2", dash: [], width: 1.5, from: [173, 26], to: [173, 136] }]);

    const outside = recordingPainter();
    drawWaveform(outside.g, layout, { ...base, ceiling: null, cursor: 1.5 });
    expect(outside.strokes.some((s) => s.style === "#f0f4f2")).toBe(false);
  });
});
