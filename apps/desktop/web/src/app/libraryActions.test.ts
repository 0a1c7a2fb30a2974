import { afterEach, describe, expect, it, vi } from "vitest";
import type { LibraryTrack } from "../client/types";
import { STORAGE_KEYS } from "../storage/preferences";
import { analysisOf, driverContext, planFromArgs, settle } from "../testing/libraryBackend";
import { sourceFile, track } from "../testing/records";
import {
  addRootFolder,
  canProcess,
  chooseDestinationFolder,
  loadDemoTracks,
  openFolder,
  removeRootFolder,
  setAllSelected,
  setNotificationsEnabled,
  setTrackSelected,
  setWorkerCount,
} from "./libraryActions";
import { startApp, type RunningApp } from "./startup";
import { trackToDto } from "./session";

let running: RunningApp | undefined;
afterEach(() => {
  running?.dispose();
  running = undefined;
});

describe("music roots", () => {
  it("adds a root from the folder dialog and imports it", async () => {
    const ctx = driverContext({
      handlers: { pick_folder_dialog: () => "/music/Disco" },
      files: { folders: { "/music/Disco": ["/music/Disco/a.wav"] } },
    });
    await addRootFolder(ctx);
    await vi.waitFor(() => expect(ctx.store.get().importStatus.phase).toBe("complete"));
    expect(ctx.store.get().musicRoots).toEqual(["/music/Disco"]);
    expect(ctx.memory.data.get(STORAGE_KEYS.rootMusicFolders)).toBe('["/music/Disco"]');
    expect(ctx.store.get().tracks.map((t) => t.id)).toEqual(["/music/Disco/a.wav"]);
  });

  it("writes a dialog failure to the recent-activity line", async () => {
    const ctx = driverContext({
      handlers: {
        pick_folder_dialog: () => {
          throw "no display";
        },
      },
    });
    await addRootFolder(ctx);
    expect(ctx.store.get().recentActivity).toBe("Could not add root folder: no display");
  });

  it("removing a root removes its tracks (not a sibling's) and cancels the import", async () => {
    // Paths compare ignoring case and separator style.
    const tracks = [
      "/music/House/a.wav",
      "\\MUSIC\\house\\sub\\b.wav",
      "/music/House2/c.wav",
      "/music/d.wav",
    ].map((p) => track(p));
    const ctx = driverContext({
      stored: { [STORAGE_KEYS.rootMusicFolders]: '["/music/House/", "/music/House2"]' },
      state: { tracks, selectedTrackId: "/music/House/a.wav", waveformTrackId: "/music/d.wav" },
      files: { folders: { "/music/House": ["/music/House/e.wav"] } },
    });
    ctx.fake.discover.hold = true;
    const importing = ctx.drivers.imports.enqueue(["/music/House"]);
    await vi.waitFor(() => expect(ctx.fake.discover.held).toHaveLength(1));
    removeRootFolder(ctx, "/music/House/");
    expect(ctx.store.get().tracks.map((t) => t.id)).toEqual(["/music/House2/c.wav", "/music/d.wav"]);
    expect(ctx.store.get()).toMatchObject({
      selectedTrackId: null,
      waveformTrackId: "/music/d.wav",
      musicRoots: ["/music/House2"],
      recentActivity: "Removed root: House",
    });
    expect(ctx.store.get().importStatus.busy).toBe(false);
    expect(ctx.fake.backend.callsOf("cancel_analysis")).toHaveLength(1);
    ctx.fake.discover.answerAll();
    await importing;
    expect(ctx.store.get().tracks).toHaveLength(2);
  });
});

describe("selection", () => {
  it("checks and unchecks in one change, and not while processing", () => {
    const tracks = ["/a.wav", "/b.wav", "/c.wav"].map((p) => track(p, { selected: false }));
    const ctx = driverContext({ state: { tracks } });
    let changes = 0;
    ctx.store.subscribe((s, p) => s.tracks !== p.tracks && (changes += 1));
    setAllSelected(ctx, ["/a.wav", "/c.wav", "/gone.wav"], true);
    expect(changes).toBe(1);
    expect(ctx.store.get().tracks.map((t) => t.selected)).toEqual([true, false, true]);
    setTrackSelected(ctx, "/a.wav", true);
    expect(changes).toBe(1);
    ctx.store.set({ processing: true });
    setTrackSelected(ctx, "/b.wav", true);
    expect(ctx.store.get().tracks[1]!.selected).toBe(false);
  });
});

describe("preferences and folders", () => {
  it("stores the worker count clamped and the notifications switch", () => {
    const ctx = driverContext();
    setWorkerCount(ctx, 11.6);
    setNotificationsEnabled(ctx, false);
    expect(ctx.store.get()).toMatchObject({ workerCount: 8, notificationsEnabled: false });
    expect(ctx.memory.data.get(STORAGE_KEYS.workerCount)).toBe("8");
    expect(ctx.memory.data.get(STORAGE_KEYS.enableNotifications)).toBe("false");
  });

  it("opens the destination creating it when missing, other folders as they are", async () => {
    const ctx = driverContext({ stored: { [STORAGE_KEYS.destinationDir]: "/out" } });
    await openFolder(ctx, "/out");
    await openFolder(ctx, "/music/House");
    expect(ctx.fake.backend.callsOf("open_folder_in_explorer")).toEqual([
      { folderPath: "/out", createIfMissing: true },
      { folderPath: "/music/House" },
    ]);
  });

  it("shows a failure to open a folder as a notice", async () => {
    const ctx = driverContext({
      handlers: {
        open_folder_in_explorer: () => {
          throw "Folder does not exist: /gone";
        },
      },
    });
    await openFolder(ctx, "/gone");
    expect(ctx.store.get().notice?.text).toBe("Could not open folder: Folder does not exist: /gone");
  });

  it("starts the destination dialog at the current destination and adopts the choice", async () => {
    const ctx = driverContext({
      stored: { [STORAGE_KEYS.destinationDir]: "/out" },
      handlers: { pick_folder_dialog: () => "/mnt/usb" },
    });
    await chooseDestinationFolder(ctx);
    expect(ctx.fake.backend.callsOf("pick_folder_dialog")).toEqual([{ initialDir: "/out" }]);
    expect(ctx.store.get().destinationDir).toBe("/mnt/usb");
    expect(ctx.memory.data.get(STORAGE_KEYS.destinationDir)).toBe("/mnt/usb");
  });

  it("imports the demo tracks, or says why not", async () => {
    const ctx = driverContext({ handlers: { resolve_demo_fixtures: () => ["/demo/a.wav", "/demo/b.wav"] } });
    await loadDemoTracks(ctx);
    await vi.waitFor(() => expect(ctx.store.get().tracks).toHaveLength(2));
    const failing = driverContext({
      handlers: {
        resolve_demo_fixtures: () => {
          throw "Cannot write demo fixtures: Read-only file system";
        },
      },
    });
    await loadDemoTracks(failing);
    expect(failing.store.get().recentActivity).toBe(
      "Could not load the demo tracks: Cannot write demo fixtures: Read-only file system",
    );
  });

  it("tells the views when Process may start", () => {
    const ctx = driverContext({ state: { tracks: [track("/a.wav")] } });
    const base = ctx.store.get();
    expect(canProcess(base)).toBe(true);
    expect(canProcess({ ...base, tracks: [] })).toBe(false);
    expect(canProcess({ ...base, planning: 1 })).toBe(false);
    expect(canProcess({ ...base, batchStarting: true })).toBe(false);
    expect(canProcess({ ...base, importStatus: { ...base.importStatus, busy: true } })).toBe(false);
  });
});

describe("restored session", () => {
  function saved(path: string, extra: Partial<LibraryTrack>) {
    const plan = planFromArgs({
      sourceFile: sourceFile(path),
      targetLufs: -9,
      ceilingDbtp: -1,
      mode: "PreserveDynamics",
      destinationDir: "/old",
    });
    return trackToDto(track(path, { analysis: analysisOf(path), plan, planRevision: 1, ...extra }));
  }

  it("plans restored tracks again for this run's settings and ends interrupted work", async () => {
    const session = [
      saved("/m/ready.wav", { stage: "Ready" }),
      saved("/m/done.wav", { stage: "Completed" }),
      saved("/m/busy.wav", { stage: "Processing" }),
      trackToDto(track("/m/waiting.wav", { stage: "Queued" })),
    ];
    const ctx = driverContext({
      stored: { [STORAGE_KEYS.destinationDir]: "/out" },
      handlers: { get_saved_library_session: () => session },
    });
    running = startApp(ctx, window);
    await running.ready;
    await vi.waitFor(() => expect(ctx.store.get().settingsRevision).toBe(2));
    await vi.waitFor(() => expect(ctx.store.get().planning).toBe(0));
    await settle(ctx);
    const tracks = ctx.store.get().tracks;
    expect(tracks.map((t) => [t.stage, t.planRevision, t.plan?.targetLufs])).toEqual([
      ["Ready", 2, -12],
      ["Completed", 2, -12],
      // Interrupted by the end of the last run; measured, so planned again.
      ["Ready", 2, -12],
      // Never measured and no import left to do it: retry is the way on.
      ["Cancelled", undefined, undefined],
    ]);
    expect(tracks[0]!.plan?.destinationPath).toBe("/out/ready.wav");
  });
});
