import { describe, expect, it, vi } from "vitest";
import { track } from "../testing/records";
import { createAppStore, updateTrack } from "./appState";

const prefs = { destinationDir: undefined, musicRoots: [], workerCount: undefined, notificationsEnabled: undefined, destinationLayout: undefined };

describe("applying results by track id", () => {
  it("updates the track in the list as it is at completion time", () => {
    const store = createAppStore(prefs, false);
    store.set({ tracks: [track("/a.wav"), track("/b.wav")] });
    // Work on /b started, then /a was removed and /c imported before it ended.
    store.set((s) => ({ tracks: [...s.tracks.filter((t) => t.id !== "/a.wav"), track("/c.wav")] }));

    expect(updateTrack(store, "/b.wav", (t) => ({ ...t, stage: "Ready" }))).toBe(true);
    expect(store.get().tracks.map((t) => [t.id, t.stage])).toEqual([
      ["/b.wav", "Ready"],
      ["/c.wav", "Queued"],
    ]);
  });

  it("changes nothing (not even the list's identity) for a removed track", () => {
    const store = createAppStore(prefs, false);
    store.set({ tracks: [track("/b.wav")] });
    const before = store.get().tracks;
    const listener = vi.fn();
    store.subscribe(listener);
    expect(updateTrack(store, "/gone.wav", (t) => ({ ...t, stage: "Failed" }))).toBe(false);
    expect(store.get().tracks).toBe(before);
    expect(listener).not.toHaveBeenCalled();
  });
});

describe("initial state", () => {
  it("starts with the documented defaults", () => {
    const state = createAppStore(prefs, true).get();
    expect(state).toMatchObject({
      simulation: true,
      tracks: [],
      targetLufs: -12,
      ceilingDbtp: -1,
      mode: "PreserveDynamics",
      destinationDir: "",
      destinationChosen: false,
      neutralizeReplayGain: true,
      allowFrameGain: true,
      workerCount: 4,
      notificationsEnabled: true,
      activeScreen: "library",
      simpleMode: false,
      selectedTrackId: null,
      waveformTrackId: null,
      processing: false,
      planning: 0,
      lastBatchCount: 0,
      recentActivity: "No recent activity",
      encoderAvailability: null,
      shutdownWaitingCount: null,
      notice: null,
      mixerSession: null,
    });
    expect(state.importStatus.phase).toBe("idle");
  });
});
