import { describe, expect, it } from "vitest";
import {
  amplitudeGrid,
  amplitudeLabel,
  ceilingLineYs,
  envelopePolygon,
  highlightMarks,
  pointerTime,
  tickLabelAlign,
  valueToY,
  waveformLayout,
} from "./geometry";
import { ceilingAmplitude } from "./levels";
import { envelope } from "./testEnvelopes";

describe("canvas layout", () => {
  it("gives a mono envelope one 'Mono' lane, 136 px high in the dialog", () => {
    const layout = waveformLayout({ compact: false, width: 298, channels: 1 });
    expect(layout.height).toBe(136);
    expect(layout.plot).toEqual({ left: 48, top: 26, width: 250, height: 110 });
    expect(layout.lanes).toEqual([
      { label: "Mono", left: 48, top: 26, width: 250, height: 110, centre: 81, halfRange: 44 },
    ]);
    expect(layout.fontPx).toBe(11);
  });

  it("stacks L over R, 110 px each at full size", () => {
    const layout = waveformLayout({ compact: false, width: 600, channels: 2 });
    expect(layout.height).toBe(246);
    expect(layout.lanes.map((lane) => [lane.label, lane.top, lane.centre])).toEqual([
      ["L", 26, 81],
      ["R", 136, 191],
    ]);
  });

  it("shares the container's height in the compact lane", () => {
    const layout = waveformLayout({ compact: true, width: 400, channels: 2, containerHeight: 96 });
    expect(layout.plot).toEqual({ left: 38, top: 18, width: 362, height: 78 });
    expect(layout.lanes.map((lane) => [lane.label, lane.centre, lane.halfRange])).toEqual([
      ["L", 37.5, 13.5],
      ["R", 76.5, 13.5],
    ]);
    expect(layout.fontPx).toBe(9);
    // A lane too small for its inset still maps full scale one pixel away.
    const tiny = waveformLayout({ compact: true, width: 400, channels: 1, containerHeight: 24 });
    expect(tiny.lanes[0]!.halfRange).toBe(1);
  });

  it("places values from the lane centre by the scale", () => {
    const lane = waveformLayout({ compact: false, width: 298, channels: 1 }).lanes[0]!;
    expect(valueToY(lane, 0, 1)).toBe(81);
    expect(valueToY(lane, 1, 1)).toBe(37);
    expect(valueToY(lane, -0.5, 1)).toBe(103);
    expect(valueToY(lane, 0.05, 0.1)).toBe(59);
  });
});

describe("amplitude grid", () => {
  it.each([
    [1, false, ["1.0", "0.5", "0", "-0.5", "-1.0"]],
    [1.25, false, ["1.3", "0.6", "0", "-0.6", "-1.3"]],
    [0.5, false, ["0.50", "0.25", "0", "-0.25", "-0.50"]],
    [0.05, false, ["0.050", "0.025", "0", "-0.025", "-0.050"]],
    [0.5, true, ["0.50", "0", "-0.50"]],
  ])("scale %d (compact %s)", (scale, compact, labels) => {
    expect(amplitudeGrid(scale, compact).map((line) => line.label)).toEqual(labels);
  });

  it("labels zero as '0' whatever the scale", () => {
    expect(amplitudeLabel(0, 0.05)).toBe("0");
    expect(amplitudeLabel(-0, 2)).toBe("0");
  });
});

describe("envelope shapes", () => {
  // Bins of 1 s (1000 frames at 1 kHz); 2.5 s of audio, so the last bin is half full.
  const e = envelope([[[-0.5, 0.5]], [[-1, 0.25]], [[0, 0]]], {
    sampleRate: 1000,
    framesPerBin: 1000,
    decodedFrames: 2500,
  });
  const layout = waveformLayout({ compact: false, width: 298, channels: 1 });
  const placement = (start: number, end: number, scale = 1) => ({
    envelope: e,
    channel: 0,
    window: { start, end },
    plot: layout.plot,
    lane: layout.lanes[0]!,
    scale,
  });

  it("steps along the maxima and back along the minima, clipped to the duration", () => {
    expect(envelopePolygon(placement(0, 2.5))).toEqual([
      [48, 59],
      [148, 59],
      [148, 70],
      [248, 70],
      [248, 81],
      [298, 81],
      [298, 81],
      [248, 81],
      [248, 125],
      [148, 125],
      [148, 103],
      [48, 103],
    ]);
  });

  it("clips the first visible bin to the window start", () => {
    expect(envelopePolygon(placement(1.5, 2.5)).slice(0, 4)).toEqual([
      [48, 70],
      [173, 70],
      [173, 81],
      [298, 81],
    ]);
  });

  it("draws nothing of a window past the end of the audio", () => {
    expect(envelopePolygon(placement(3, 4))).toEqual([]);
  });

  it("marks bins near and over a -1 dBTP ceiling at their centres", () => {
    const peaks = envelope([[[-0.5, 0.5]], [[-0.2, 0.88]], [[-0.95, 0.3]], [[-0.8733, 0.8733]]], {
      sampleRate: 1000,
      framesPerBin: 1000,
    });
    const marks = highlightMarks({ ...placement(0, 4), envelope: peaks }, ceilingAmplitude(-1));
    expect(marks.map((mark) => [mark.index, mark.highlight, mark.x])).toEqual([
      [1, "near", 48 + 1.5 * 62.5],
      [2, "over", 48 + 2.5 * 62.5],
    ]);
    const lane = layout.lanes[0]!;
    expect(marks[1]!.top).toBe(valueToY(lane, 0.3, 1));
    expect(marks[1]!.bottom).toBe(valueToY(lane, -0.95, 1));
  });

  it("draws the dashed ceiling lines only while the ceiling is within the scale", () => {
    const lane = layout.lanes[0]!;
    const a = ceilingAmplitude(-1);
    expect(ceilingLineYs(lane, 1, a)).toEqual([valueToY(lane, a, 1), valueToY(lane, -a, 1)]);
    expect(ceilingLineYs(lane, 0.5, a)).toBeNull();
  });
});

describe("pointer and labels", () => {
  const plot = { left: 48, top: 26, width: 250, height: 110 };
  const window = { start: 10, end: 20 };

  it.each([
    [30, null],
    [47.9, null],
    [48, 10],
    [173, 15],
    [298, 20],
    [400, 20],
    [Number.NaN, null],
  ])("pointer at x = %d reads %s s", (x, expected) => {
    expect(pointerTime(plot, window, x)).toBe(expected);
  });

  it.each([
    [60, "left"],
    [83, "left"],
    [84, "center"],
    [262, "center"],
    [263, "right"],
    [298, "right"],
  ])("a tick label at x = %d aligns %s", (x, expected) => {
    expect(tickLabelAlign(plot, x)).toBe(expected);
  });
});
