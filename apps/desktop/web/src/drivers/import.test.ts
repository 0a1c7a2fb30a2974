import { describe, expect, it, vi } from "vitest";
import { cancelImport, clearLibrary, importPaths, removeTrack } from "../app/libraryActions";
import type { LibraryTrack } from "../client/types";
import { STORAGE_KEYS } from "../storage/preferences";
import { analysisOf, driverContext, settle, silentAnalysis } from "../testing/libraryBackend";
import { ANALYSIS_CANCELLED, SILENT_TRACK_ERROR } from "./texts";

const FOLDER = "/music/House";
const files = (names: string[]) => names.map((name) => `${FOLDER}/${name}`);

function byId(tracks: readonly LibraryTrack[]) {
  return Object.fromEntries(tracks.map((t) => [t.id.split("/").pop(), t]));
}

describe("import of a folder", () => {
  it("adds, measures and plans new tracks and reports the outcome", async () => {
    const ctx = driverContext({
      files: {
        folders: { [FOLDER]: files(["cached.wav", "fresh.flac", "quiet.wav", "broken.mp3", "gone.wav"]) },
        cached: { [`${FOLDER}/cached.wav`]: analysisOf("cached") },
        analyses: {
          [`${FOLDER}/quiet.wav`]: silentAnalysis(),
          [`${FOLDER}/gone.wav`]: "Analyzer error: I/O error: No such file or directory",
        },
        unreadable: { [`${FOLDER}/broken.mp3`]: "Media I/O error: Unsupported format or codec: mp3" },
      },
      state: { destinationDir: "/out" },
    });
    // The destination written straight into the state is taken up as a settings change.
    await ctx.drivers.imports.enqueue([`${FOLDER}/`]);
    expect(ctx.store.get().settingsRevision).toBe(2);

    const tracks = byId(ctx.store.get().tracks);
    expect(ctx.store.get().tracks.map((t) => t.id)).toEqual(
      files(["cached.wav", "fresh.flac", "quiet.wav", "gone.wav", "broken.mp3"]),
    );
    expect(tracks["cached.wav"]).toMatchObject({ stage: "Ready", selected: true, planRevision: 2 });
    expect(tracks["fresh.flac"]).toMatchObject({ stage: "Ready", selected: true, planRevision: 2 });
    expect(tracks["cached.wav"]!.plan?.destinationPath).toBe("/out/cached.wav");
    expect(tracks["fresh.flac"]!.plan?.destinationPath).toBe("/out/fresh.flac");
    expect(tracks["fresh.flac"]!.importStep).toBeUndefined();
    expect(tracks["quiet.wav"]).toMatchObject({ stage: "Failed", error: SILENT_TRACK_ERROR });
    expect(tracks["quiet.wav"]!.analysis?.isSilentOrInsufficient).toBe(true);
    expect(tracks["quiet.wav"]!.plan).toBeUndefined();
    expect(tracks["gone.wav"]).toMatchObject({
      stage: "Failed",
      error: "Analyzer error: I/O error: No such file or directory",
    });
    expect(tracks["broken.mp3"]).toMatchObject({
      stage: "Failed",
      selected: false,
      error: "Media I/O error: Unsupported format or codec: mp3",
      source: { fileSizeBytes: 0, fingerprint: "", container: "mp3", codec: "unknown", sampleRate: 0 },
    });

    // The cached track was planned at once, never measured; the silent one never planned.
    const analysed = ctx.fake.backend.callsOf("analyze_track").map((a) => a.path);
    expect(analysed.sort()).toEqual(files(["fresh.flac", "gone.wav", "quiet.wav"]));
    const planned = ctx.fake.backend
      .callsOf("generate_processing_plan")
      .map((a) => (a.sourceFile as { path: string }).path);
    expect(planned.sort()).toEqual(files(["cached.wav", "fresh.flac"]));

    expect(ctx.fake.backend.callsOf("reset_cancel_analysis_flag")).toHaveLength(1);
    expect(ctx.fake.backend.callsOf("discover_files_stream")[0]).toMatchObject({
      paths: [`${FOLDER}/`],
      recursive: true,
      requestId: ctx.store.get().importStatus.requestId,
    });
    expect(ctx.store.get().importStatus).toMatchObject({
      phase: "complete",
      busy: false,
      ready: 2,
      failed: 3,
      skipped: 0,
      empty: false,
      completed: 3,
      total: 3,
    });
    // The folder is remembered (trailing separator removed) in state and storage.
    expect(ctx.store.get().musicRoots).toEqual([FOLDER]);
    expect(JSON.parse(ctx.memory.data.get(STORAGE_KEYS.rootMusicFolders)!)).toEqual([FOLDER]);
  });

  it("skips everything on a second import of the same paths", async () => {
    const ctx = driverContext({
      files: {
        folders: {
          [FOLDER]: files(["a.wav", "b.wav", "c.wav"]),
          "/MUSIC/HOUSE": ["/MUSIC/HOUSE/A.WAV", "/MUSIC/HOUSE/B.WAV", "/MUSIC/HOUSE/C.WAV"],
        },
      },
    });
    await ctx.drivers.imports.enqueue([FOLDER]);
    const before = ctx.store.get().tracks;
    const analysed = ctx.fake.backend.callsOf("analyze_track").length;

    // Same folder, spelled with other case, and a file given directly with backslashes.
    await ctx.drivers.imports.enqueue(["/MUSIC/HOUSE", "\\music\\House\\a.wav"]);
    expect(ctx.store.get().tracks).toBe(before);
    expect(ctx.fake.backend.callsOf("analyze_track")).toHaveLength(analysed);
    expect(ctx.store.get().importStatus).toMatchObject({
      phase: "complete",
      ready: 0,
      failed: 0,
      skipped: 4,
      empty: false,
      busy: false,
    });
    expect(ctx.store.get().recentActivity).toBe("Skipped 4 already loaded track(s)");
    expect(ctx.store.get().notice?.text).toBe("Skipped 4 already loaded track(s)");
  });

  it("reports an empty request as empty", async () => {
    const ctx = driverContext({ files: { folders: { "/music/Empty": [] } } });
    await ctx.drivers.imports.enqueue(["/music/Empty"]);
    expect(ctx.store.get().importStatus).toMatchObject({ phase: "complete", empty: true, skipped: 0 });
    expect(ctx.store.get().notice).toBeNull();
  });

  it("remembers the folder of a file, but not a root or drive", async () => {
    const ctx = driverContext({ files: { folders: { "/": [], "C:\\": [] } } });
    await ctx.drivers.imports.enqueue([
      "/music/Techno/loop.AIFF",
      "/music/Deep//",
      "/",
      "C:\\",
      "/music/notes.txt",
    ]);
    expect(ctx.store.get().musicRoots).toEqual(["/music/Techno", "/music/Deep", "/music/notes.txt"]);
  });
});

describe("bounded analysis", () => {
  it("runs at most the worker count of analyses at once, in list order", async () => {
    const names = Array.from({ length: 7 }, (_, i) => `t${i}.wav`);
    const ctx = driverContext({ files: { folders: { [FOLDER]: files(names) } } });
    ctx.store.set({ workerCount: 2 });
    ctx.fake.analyze.hold = true;
    const done = ctx.drivers.imports.enqueue([FOLDER]);
    await vi.waitFor(() => expect(ctx.fake.analyze.held).toHaveLength(2));
    expect(ctx.fake.analyze.held.map((c) => c.args.path)).toEqual(files(["t0.wav", "t1.wav"]));
    expect(ctx.store.get().importStatus).toMatchObject({ phase: "analyzing", completed: 0, total: 7 });

    // Answer one at a time: a freed worker takes the next track.
    while (ctx.fake.analyze.held.length > 0 || ctx.fake.analyze.inFlight > 0) {
      ctx.fake.analyze.held[0]?.answer();
      await settle(ctx, 2);
    }
    await done;
    expect(ctx.fake.analyze.maxInFlight).toBe(2);
    expect(ctx.fake.backend.callsOf("analyze_track").map((a) => a.path)).toEqual(files(names));
    expect(ctx.store.get().importStatus).toMatchObject({ phase: "complete", ready: 7, completed: 7 });
  });

  it.each([
    [1, 1],
    [8, 8],
    // More than 8 on a machine with the cores for it.
    [12, 12],
  ])("worker count %i runs %i analyses at once", async (workers, expected) => {
    const names = Array.from({ length: 12 }, (_, i) => `t${i}.wav`);
    const ctx = driverContext({ files: { folders: { [FOLDER]: files(names) } } });
    ctx.store.set({ workerCount: workers });
    await ctx.drivers.imports.enqueue([FOLDER]);
    expect(ctx.fake.analyze.maxInFlight).toBe(expected);
  });
});

describe("import cancel and late answers", () => {
  it("cancelling turns waiting and running tracks into Cancelled and stops taking tracks", async () => {
    const ctx = driverContext({
      files: { folders: { [FOLDER]: files(["a.wav", "b.wav", "c.wav", "d.wav"]) } },
    });
    ctx.store.set({ workerCount: 2 });
    ctx.fake.analyze.hold = true;
    const done = ctx.drivers.imports.enqueue([FOLDER]);
    await vi.waitFor(() => expect(ctx.fake.analyze.held).toHaveLength(2));

    cancelImport(ctx);
    expect(ctx.fake.backend.callsOf("cancel_analysis")).toHaveLength(1);
    expect(ctx.store.get().importStatus).toMatchObject({ phase: "idle", busy: false });
    expect(ctx.store.get().recentActivity).toBe(ANALYSIS_CANCELLED);
    expect(ctx.store.get().tracks.map((t) => [t.stage, t.error])).toEqual(
      Array(4).fill(["Cancelled", ANALYSIS_CANCELLED]),
    );

    // The back end stops the running analyses with its own text.
    for (const call of [...ctx.fake.analyze.held]) call.fail("Analyzer error: Analysis cancelled");
    await done;
    expect(ctx.fake.backend.callsOf("analyze_track")).toHaveLength(2);
    expect(ctx.store.get().tracks.map((t) => [t.stage, t.error])).toEqual(
      Array(4).fill(["Cancelled", ANALYSIS_CANCELLED]),
    );
    expect(ctx.store.get().importStatus).toMatchObject({ phase: "idle", busy: false });
  });

  it("applies late answers to the list as it is: removed tracks stay removed", async () => {
    const ctx = driverContext({ files: { folders: { [FOLDER]: files(["a.wav", "b.wav"]) } } });
    ctx.fake.analyze.hold = true;
    const done = ctx.drivers.imports.enqueue([FOLDER]);
    await vi.waitFor(() => expect(ctx.fake.analyze.held).toHaveLength(2));
    removeTrack(ctx, `${FOLDER}/a.wav`);
    ctx.store.set((s) => ({ tracks: s.tracks.map((t) => ({ ...t, selected: false })) }));
    ctx.fake.analyze.answerAll();
    await done;
    const tracks = ctx.store.get().tracks;
    expect(tracks.map((t) => t.id)).toEqual([`${FOLDER}/b.wav`]);
    // The user's change made while the answer was on its way is kept.
    expect(tracks[0]).toMatchObject({ stage: "Ready", selected: false });
    expect(ctx.fake.backend.callsOf("remove_library_track")).toEqual([{ trackId: `${FOLDER}/a.wav` }]);
  });

  it("adds nothing when the library is cleared while cached tracks are being planned", async () => {
    const ctx = driverContext({
      files: { folders: { [FOLDER]: files(["a.wav"]) }, cached: { [`${FOLDER}/a.wav`]: analysisOf("a") } },
    });
    ctx.fake.plan.hold = true;
    const done = ctx.drivers.imports.enqueue([FOLDER]);
    await vi.waitFor(() => expect(ctx.fake.plan.held).toHaveLength(1));
    clearLibrary(ctx);
    ctx.fake.plan.answerAll();
    await done;
    expect(ctx.store.get().tracks).toEqual([]);
    expect(ctx.store.get().recentActivity).toBe("Library cleared");
    expect(ctx.fake.backend.callsOf("clear_library_session")).toHaveLength(1);
  });

  it("applies nothing once the page is torn down", async () => {
    const ctx = driverContext({ files: { folders: { [FOLDER]: files(["a.wav"]) } } });
    ctx.fake.analyze.hold = true;
    const done = ctx.drivers.imports.enqueue([FOLDER]);
    await vi.waitFor(() => expect(ctx.fake.analyze.held).toHaveLength(1));
    await settle(ctx);
    const before = ctx.store.get();
    ctx.dispose();
    ctx.fake.analyze.answerAll();
    await done;
    await settle(ctx);
    expect(ctx.store.get()).toBe(before);
    expect(before.tracks[0]).toMatchObject({ stage: "Analyzing", importStep: "analysis" });
    expect(importPaths(ctx, ["/music/More"])).toBe(false);
  });

  it("is refused while processing runs or a batch is starting", () => {
    const ctx = driverContext();
    for (const flags of [{ processing: true }, { batchStarting: true }]) {
      ctx.store.set({ processing: false, batchStarting: false, ...flags });
      expect(importPaths(ctx, [FOLDER])).toBe(false);
    }
    expect(ctx.fake.backend.callsOf("discover_files_stream")).toHaveLength(0);
    expect(ctx.store.get().importStatus.busy).toBe(false);
  });
});

describe("large libraries", () => {
  it("applies thousands of answers and their progress in a few state changes, not one per answer", async () => {
    const count = 3000;
    const names = Array.from({ length: count }, (_, i) => `track${i}.wav`);
    const ctx = driverContext({ files: { folders: { [FOLDER]: files(names) } } });
    ctx.store.set({ workerCount: 8 });
    let listChanges = 0;
    let statusChanges = 0;
    ctx.store.subscribe((state, previous) => {
      if (state.tracks !== previous.tracks) listChanges += 1;
      if (state.importStatus !== previous.importStatus) statusChanges += 1;
    });
    await ctx.drivers.imports.enqueue([FOLDER]);
    const tracks = ctx.store.get().tracks;
    expect(tracks).toHaveLength(count);
    expect(tracks.every((t) => t.stage === "Ready" && t.planRevision === 1)).toBe(true);
    // Each track goes through three changes (analysing, measured, planned).
    // One list copy per change would be 9000 copies of a 3000-entry list.
    expect(listChanges).toBeLessThan(200);
    // The counts of the status (reading messages and settled tracks) move on with the tracks'
    // results, once per frame; the last status stays the import's end, not a late count.
    expect(statusChanges).toBeLessThan(200);
    await settle(ctx);
    expect(ctx.store.get().importStatus).toMatchObject({ phase: "complete", completed: count, ready: count, busy: false });
  });
});
