import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { TrackItemDto } from "../client/types";
import { deferred, testContext } from "../testing/fakes";
import { sourceFile, track } from "../testing/records";
import { createSessionSaver, dtoToTrack, restoreSession, trackToDto } from "./session";

function dto(path: string, extra: Partial<TrackItemDto> = {}): TrackItemDto {
  return {
    id: path,
    source: sourceFile(path),
    analysis: null,
    plan: null,
    planRevision: null,
    verification: null,
    stage: "Ready",
    error: null,
    selected: true,
    completedOutput: null,
    trackMode: null,
    djSource: null,
    ...extra,
  };
}

describe("track <-> saved item", () => {
  it("writes every key in order, absent values as null, and never the import step", () => {
    const saved = trackToDto(track("/m/a.wav", { stage: "Analyzing", importStep: "planning" }));
    expect(Object.keys(saved)).toEqual([
      "id",
      "source",
      "analysis",
      "plan",
      "planRevision",
      "verification",
      "stage",
      "error",
      "selected",
      "completedOutput",
      "trackMode",
      "djSource",
    ]);
    expect(saved).toMatchObject({ analysis: null, plan: null, planRevision: null, error: null });
    expect(saved).not.toHaveProperty("importStep");
  });

  it("reads nulls back as absent fields and keeps the rest", () => {
    const output = {
      passId: "/m/a.wav-output",
      path: "/out/a.wav",
      fingerprint: "b".repeat(64),
      sourceFingerprint: "a".repeat(64),
      targetLufs: -12,
      ceilingDbtp: -1,
      mode: "MatchTarget" as const,
    };
    const restored = dtoToTrack(
      dto("/m/a.wav", { stage: "Completed", planRevision: 3, error: "x", completedOutput: output }),
    );
    expect(restored).toEqual({
      id: "/m/a.wav",
      source: sourceFile("/m/a.wav"),
      stage: "Completed",
      selected: true,
      planRevision: 3,
      error: "x",
      completedOutput: output,
    });
    expect(trackToDto(restored!)).toEqual(
      dto("/m/a.wav", { stage: "Completed", planRevision: 3, error: "x", completedOutput: output }),
    );
  });

  it("keeps a track's own mode and lets an unknown one follow the batch's", () => {
    const limited = dtoToTrack(dto("/m/a.wav", { trackMode: "MatchTarget" }));
    expect(limited?.trackMode).toBe("MatchTarget");
    expect(trackToDto(limited!).trackMode).toBe("MatchTarget");
    const unknown = dtoToTrack({ ...dto("/m/b.wav"), trackMode: "Louder" });
    expect(unknown).not.toHaveProperty("trackMode");
    expect(trackToDto(unknown!).trackMode).toBeNull();
  });

  it("keeps where a track from DJ software came from; a broken record is dropped", () => {
    const djSource = { collectionFile: "/dj/rekordbox.xml", playlists: ["Gigs/Friday"] };
    const imported = dtoToTrack(dto("/m/a.wav", { djSource }));
    expect(imported?.djSource).toEqual(djSource);
    expect(trackToDto(imported!).djSource).toEqual(djSource);
    const broken = dtoToTrack({ ...dto("/m/b.wav"), djSource: { playlists: ["x"] } });
    expect(broken).not.toHaveProperty("djSource");
  });

  it("drops items without id or source and shows unknown stages as failed", () => {
    expect(dtoToTrack({ source: sourceFile("/a.wav") })).toBeNull();
    expect(dtoToTrack({ id: "/a.wav" })).toBeNull();
    expect(dtoToTrack(null)).toBeNull();
    expect(dtoToTrack(dto("/a.wav", { stage: "CompletedSomehow" }))?.stage).toBe("Failed");
  });
});

describe("restoring the session", () => {
  it("adopts the saved tracks into an empty list", async () => {
    const ctx = testContext({
      handlers: { get_saved_library_session: () => [dto("/m/a.wav"), { broken: true }, dto("/m/b.mp3")] },
    });
    await restoreSession(ctx);
    const state = ctx.store.get();
    expect(state.tracks.map((t) => t.id)).toEqual(["/m/a.wav", "/m/b.mp3"]);
    expect(state.sessionLoaded).toBe(true);
  });

  it("ignores a session that arrives after tracks were imported", async () => {
    const answer = deferred<TrackItemDto[]>();
    const ctx = testContext({ handlers: { get_saved_library_session: () => answer.promise } });
    const restoring = restoreSession(ctx);
    ctx.store.set({ tracks: [track("/new/x.flac")] });
    answer.resolve([dto("/m/a.wav")]);
    await restoring;
    expect(ctx.store.get().tracks.map((t) => t.id)).toEqual(["/new/x.flac"]);
    expect(ctx.store.get().sessionLoaded).toBe(true);
  });

  it("counts the session as loaded when the call fails, and only logs", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const ctx = testContext({
      handlers: {
        get_saved_library_session: () => {
          throw "Database error: disk I/O error";
        },
      },
    });
    await restoreSession(ctx);
    expect(ctx.store.get()).toMatchObject({ tracks: [], sessionLoaded: true });
    expect(error.mock.calls[0]?.join(" ")).toContain("Database error: disk I/O error");
  });

  it("applies nothing once the page is torn down", async () => {
    const ctx = testContext({ handlers: { get_saved_library_session: () => [dto("/m/a.wav")] } });
    await restoreSession(ctx, () => false);
    expect(ctx.store.get()).toMatchObject({ tracks: [], sessionLoaded: false });
  });
});

describe("saving the session", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const savedIds = (ctx: ReturnType<typeof testContext>) =>
    ctx.backend
      .callsOf("save_library_session")
      .map((args) => (args.tracks as TrackItemDto[]).map((t) => t.id));

  it("saves the whole list 500 ms after the last of several quick changes", async () => {
    const ctx = testContext();
    ctx.store.set({ sessionLoaded: true });
    const saver = createSessionSaver(ctx);

    ctx.store.set({ tracks: [track("/a.wav")] });
    await vi.advanceTimersByTimeAsync(300);
    ctx.store.set((s) => ({ tracks: [...s.tracks, track("/b.wav")] }));
    await vi.advanceTimersByTimeAsync(499);
    expect(savedIds(ctx)).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(savedIds(ctx)).toEqual([["/a.wav", "/b.wav"]]);

    // Other state changes do not count as track-list changes.
    ctx.store.set({ recentActivity: "x", targetLufs: -9 });
    await vi.advanceTimersByTimeAsync(1000);
    expect(savedIds(ctx)).toHaveLength(1);
    saver.dispose();
  });

  it("does not save an empty list before the initial restore has finished", async () => {
    const ctx = testContext();
    const saver = createSessionSaver(ctx);

    ctx.store.set({ tracks: [track("/a.wav")] });
    ctx.store.set({ tracks: [] }); // cancels the pending save of [a]
    await vi.advanceTimersByTimeAsync(2000);
    expect(savedIds(ctx)).toEqual([]);
    await saver.saveNow();
    expect(savedIds(ctx)).toEqual([]);

    // Once restored, emptying the list is a change like any other.
    ctx.store.set({ sessionLoaded: true, tracks: [track("/a.wav")] });
    ctx.store.set({ tracks: [] });
    await vi.advanceTimersByTimeAsync(500);
    expect(savedIds(ctx)).toEqual([[]]);
    saver.dispose();
  });

  it("does not write the restored list straight back, but saves the next change", async () => {
    const ctx = testContext({
      handlers: { get_saved_library_session: () => [dto("/a.wav"), dto("/b.wav")] },
    });
    const saver = createSessionSaver(ctx);
    // The restored list is adopted in a task after the answer's.
    const restoring = restoreSession(ctx);
    await vi.advanceTimersByTimeAsync(0);
    await restoring;
    expect(ctx.store.get().tracks).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(2000);
    expect(savedIds(ctx)).toEqual([]);

    ctx.store.set((s) => ({ tracks: s.tracks.slice(1) }));
    await vi.advanceTimersByTimeAsync(500);
    expect(savedIds(ctx)).toEqual([["/b.wav"]]);
    saver.dispose();
  });

  it("saves a non-empty list even before the restore has finished", async () => {
    const ctx = testContext();
    const saver = createSessionSaver(ctx);
    ctx.store.set({ tracks: [track("/a.wav")] });
    await vi.advanceTimersByTimeAsync(500);
    expect(savedIds(ctx)).toEqual([["/a.wav"]]);
    saver.dispose();
  });

  it("saves at once on request, replacing the pending save, and skips an unchanged list", async () => {
    const ctx = testContext();
    ctx.store.set({ sessionLoaded: true });
    const saver = createSessionSaver(ctx);
    ctx.store.set({ tracks: [track("/a.wav")] });
    await saver.saveNow();
    expect(savedIds(ctx)).toEqual([["/a.wav"]]);
    await vi.advanceTimersByTimeAsync(1000);
    await saver.saveNow();
    expect(savedIds(ctx)).toHaveLength(1);
    saver.dispose();
  });

  it("sends saves one at a time, in order", async () => {
    const first = deferred<null>();
    const answers = [first.promise, Promise.resolve(null)];
    const ctx = testContext({ handlers: { save_library_session: () => answers.shift() } });
    ctx.store.set({ sessionLoaded: true });
    const saver = createSessionSaver(ctx);

    ctx.store.set({ tracks: [track("/a.wav")] });
    void saver.saveNow();
    ctx.store.set({ tracks: [track("/a.wav"), track("/b.wav")] });
    const second = saver.saveNow();
    await vi.advanceTimersByTimeAsync(0);
    expect(savedIds(ctx)).toEqual([["/a.wav"]]);
    first.resolve(null);
    await second;
    expect(savedIds(ctx)).toEqual([["/a.wav"], ["/a.wav", "/b.wav"]]);
    saver.dispose();
  });

  it("shows a failed save and saves the next change", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    let fail = true;
    const ctx = testContext({
      handlers: {
        save_library_session: () => {
          if (fail) throw "Database error: database is locked";
          return null;
        },
      },
    });
    ctx.store.set({ sessionLoaded: true });
    const saver = createSessionSaver(ctx);
    ctx.store.set({ tracks: [track("/a.wav")] });
    await vi.advanceTimersByTimeAsync(500);
    expect(error).toHaveBeenCalledWith(
      "Could not save the library session:",
      "Database error: database is locked",
    );
    expect(ctx.store.get().notice?.text).toBe("Could not save the library: Database error: database is locked");
    fail = false;
    ctx.store.set({ tracks: [track("/b.wav")] });
    await vi.advanceTimersByTimeAsync(500);
    expect(savedIds(ctx)).toEqual([["/a.wav"], ["/b.wav"]]);
    saver.dispose();
  });
});
