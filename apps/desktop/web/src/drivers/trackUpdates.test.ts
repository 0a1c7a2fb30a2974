import { describe, expect, it } from "vitest";
import { createAppStore, IDLE_IMPORT_STATUS, type ImportStatus } from "../state/appState";
import { track } from "../testing/records";
import { TrackUpdater } from "./trackUpdates";

/** An updater whose frames run only when the test says so. */
function updaterWithFrames() {
  const store = createAppStore(
    { destinationDir: undefined, musicRoots: [], workerCount: undefined, notificationsEnabled: undefined, destinationLayout: undefined },
    false,
  );
  store.set({ tracks: [track("/m/a.wav"), track("/m/b.wav")] });
  const frames: (() => void)[] = [];
  const updater = new TrackUpdater(store, (callback) => {
    frames.push(callback);
    return () => frames.splice(frames.indexOf(callback), 1);
  });
  const runFrame = () => frames.splice(0).forEach((callback) => callback());
  let changes = 0;
  store.subscribe(() => (changes += 1));
  return { store, updater, runFrame, frames, changes: () => changes };
}

const counting = (completed: number): ImportStatus => ({ ...IDLE_IMPORT_STATUS, phase: "analyzing", busy: true, completed });

describe("TrackUpdater", () => {
  it("writes values queued for later at the frame, with the tracks' results, the last of each key winning", () => {
    const { store, updater, runFrame, frames, changes } = updaterWithFrames();
    updater.setLater({ importStatus: counting(1) });
    updater.enqueue("/m/a.wav", (t) => ({ ...t, stage: "Analyzing" }));
    updater.setLater({ importStatus: counting(2) });
    expect(frames).toHaveLength(1);
    expect(store.get().importStatus).toBe(IDLE_IMPORT_STATUS);
    expect(changes()).toBe(0);
    runFrame();
    expect(store.get().importStatus).toEqual(counting(2));
    expect(store.get().tracks[0]!.stage).toBe("Analyzing");
    // Nothing is left for a later frame.
    updater.flush();
    expect(changes()).toBe(2);
  });

  it("forgets a queued value that was written directly meanwhile", () => {
    const { store, updater, runFrame } = updaterWithFrames();
    updater.setLater({ importStatus: counting(7), progressPercent: 40 });
    const complete: ImportStatus = { ...IDLE_IMPORT_STATUS, phase: "complete", completed: 8 };
    updater.dropLater("importStatus");
    store.set({ importStatus: complete });
    runFrame();
    expect(store.get().importStatus).toBe(complete);
    expect(store.get().progressPercent).toBe(40);
  });

  it("writes nothing queued once disposed", () => {
    const { store, updater, runFrame } = updaterWithFrames();
    updater.setLater({ importStatus: counting(3) });
    updater.dispose();
    runFrame();
    updater.setLater({ importStatus: counting(4) });
    updater.flush();
    expect(store.get().importStatus).toBe(IDLE_IMPORT_STATUS);
  });
});
