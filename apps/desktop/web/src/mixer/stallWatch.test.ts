import { describe, expect, it } from "vitest";
import { newStallWatch, STALL_SECONDS, watchStall, type StallAction } from "./stallWatch";

/** Feeds `seconds` of 60 Hz frames at a fixed position; the actions that came out. */
function standStill(watch: ReturnType<typeof newStallWatch>, position: number, seconds: number, playing = true) {
  const actions: StallAction[] = [];
  for (let t = 0; t < seconds; t += 1 / 60) {
    const action = watchStall(watch, playing, position, 1 / 60);
    if (action !== "none") actions.push(action);
  }
  return actions;
}

describe("watchStall", () => {
  it("leaves a moving deck alone", () => {
    const watch = newStallWatch();
    const actions: StallAction[] = [];
    for (let frame = 0; frame < 600; frame += 1) actions.push(watchStall(watch, true, frame / 60, 1 / 60));
    expect(actions.every((action) => action === "none")).toBe(true);
  });

  it("seeks a frozen deck again after two seconds, then reloads it", () => {
    const watch = newStallWatch();
    expect(standStill(watch, 12.5, STALL_SECONDS - 0.1)).toEqual([]);
    expect(standStill(watch, 12.5, 0.2)).toEqual(["reseek"]);
    expect(standStill(watch, 12.5, STALL_SECONDS + 0.05)).toEqual(["reload"]);
  });

  it("starts over once the deck moves again", () => {
    const watch = newStallWatch();
    expect(standStill(watch, 3, STALL_SECONDS + 0.05)).toEqual(["reseek"]);
    watchStall(watch, true, 3.02, 1 / 60);
    expect(standStill(watch, 3.02, STALL_SECONDS + 0.05)).toEqual(["reseek"]);
  });

  it("never acts on a paused deck", () => {
    expect(standStill(newStallWatch(), 7, 10, false)).toEqual([]);
  });
});
