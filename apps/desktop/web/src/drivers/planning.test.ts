import { describe, expect, it, vi } from "vitest";
import { changeSettings, chooseDestination } from "../app/actions";
import type { LibraryTrack } from "../client/types";
import { STORAGE_KEYS } from "../storage/preferences";
import { analysisOf, driverContext, planFromArgs, settle, silentAnalysis } from "../testing/libraryBackend";
import { fakeBackend } from "../testing/fakes";
import { sourceFile, track } from "../testing/records";
import { PlanningCoordinator, type PlanningValues } from "./planning";
import { SILENT_TRACK_ERROR } from "./texts";

const VALUES: PlanningValues = {
  targetLufs: -12,
  ceilingDbtp: -1,
  mode: "PreserveDynamics",
  destinationDir: "/out",
  allowFrameGain: true,
  neutralizeReplayGain: true,
};

function measured(path: string, extra: Partial<LibraryTrack> = {}): LibraryTrack {
  return track(path, { analysis: analysisOf(path), stage: "Ready", ...extra });
}

function planned(path: string, revision: number, extra: Partial<LibraryTrack> = {}): LibraryTrack {
  const plan = planFromArgs({ sourceFile: sourceFile(path), ...VALUES });
  return measured(path, { plan, planRevision: revision, ...extra });
}

describe("PlanningCoordinator", () => {
  const coordinator = () =>
    new PlanningCoordinator(fakeBackend({ generate_processing_plan: planFromArgs }).api, VALUES);

  it("raises the revision on every change and hands out copies", () => {
    const c = coordinator();
    const first = c.getSettings();
    expect(first).toEqual({ ...VALUES, revision: 1 });
    first.targetLufs = 0;
    expect(c.getSettings().targetLufs).toBe(-12);
    expect(c.updateSettings({ targetLufs: -9, mode: undefined })).toEqual({
      ...VALUES,
      targetLufs: -9,
      revision: 2,
    });
    expect(c.updateSettings({ mode: "MatchTarget" })).toMatchObject({
      targetLufs: -9,
      mode: "MatchTarget",
      revision: 3,
    });
  });

  it("sends only measured, unfinished tracks with an older plan back to Queued", () => {
    const c = coordinator();
    c.updateSettings({ targetLufs: -9 }); // revision 2
    const silent = { analysis: silentAnalysis(), stage: "Failed", error: SILENT_TRACK_ERROR } as const;
    // [label, track, invalidated (plan and error dropped, "Queued")]
    const cases: [string, LibraryTrack, boolean][] = [
      ["planned for revision 1", planned("/a.wav", 1), true],
      ["planned for the current revision", planned("/b.wav", 2), false],
      ["failed planning", measured("/c.wav", { stage: "Failed", error: "Audio core error: x" }), true],
      ["cancelled", planned("/c2.wav", 1, { stage: "Cancelled", error: "Cancelled" }), true],
      ["completed", planned("/d.wav", 1, { stage: "Completed" }), false],
      ["completed with warnings", planned("/e.wav", 1, { stage: "CompletedWithWarnings" }), false],
      ["being processed", planned("/f.wav", 1, { stage: "Processing" }), false],
      ["not measured", track("/g.wav", { stage: "Failed", error: "Media I/O error" }), false],
      ["silent", measured("/h.wav", silent), false],
    ];
    const result = c.invalidateStaleTracks(cases.map(([, t]) => t));
    cases.forEach(([label, before, invalidated], i) => {
      const after = result[i]!;
      if (invalidated) {
        expect([label, after.stage, after.plan, after.planRevision, after.error]).toEqual([
          label,
          "Queued",
          undefined,
          undefined,
          undefined,
        ]);
      } else {
        expect([label, after]).toEqual([label, before]);
      }
    });
    // Nothing to change: the very same list comes back.
    const current = [planned("/b.wav", 2)];
    expect(c.invalidateStaleTracks(current)).toBe(current);
  });

  it("offers only checked, ready tracks planned for the current revision without error", () => {
    const c = coordinator();
    const tracks = [
      planned("/ok.wav", 1),
      planned("/unchecked.wav", 1, { selected: false }),
      planned("/failed.wav", 1, { stage: "Failed", error: "x" }),
      planned("/stale.wav", 0),
      planned("/done.wav", 1, { stage: "Completed" }),
      planned("/error.wav", 1, { error: "Job session mismatch" }),
      measured("/noplan.wav", { planRevision: 1 }),
    ];
    expect(c.getProcessableTracks(tracks).map((t) => t.id)).toEqual(["/ok.wav"]);
  });

  it("fails a silent track without asking the back end, leaves an unmeasured one", async () => {
    const backend = fakeBackend({ generate_processing_plan: planFromArgs });
    const c = new PlanningCoordinator(backend.api, VALUES);
    const before = planned("/s.wav", 1, { analysis: silentAnalysis() });
    const silent = await c.planTrack(before, c.getSettings());
    expect(silent.isStale).toBe(false);
    expect(silent.updatedTrack).toMatchObject({ stage: "Failed", error: SILENT_TRACK_ERROR });
    expect(silent.updatedTrack.plan).toBeUndefined();
    expect(silent.updatedTrack.planRevision).toBeUndefined();
    const bare = track("/q.wav");
    expect(await c.planTrack(bare, c.getSettings())).toEqual({ updatedTrack: bare, isStale: false });
    expect(backend.calls).toHaveLength(0);
  });

  it("turns a planning error into a failed track, and marks an answer after a change stale", async () => {
    const backend = fakeBackend({
      generate_processing_plan: () => {
        throw "Audio core error: target loudness -40 LUFS is out of range";
      },
    });
    const c = new PlanningCoordinator(backend.api, VALUES);
    const failed = await c.planTrack(planned("/a.wav", 1), c.getSettings());
    expect(failed.updatedTrack).toMatchObject({
      stage: "Failed",
      error: "Audio core error: target loudness -40 LUFS is out of range",
    });
    expect(failed.updatedTrack.plan).toBeUndefined();

    const pending = c.planTrack(planned("/a.wav", 1), c.getSettings());
    c.updateSettings({ targetLufs: -9 });
    const stale = await pending;
    expect(stale.isStale).toBe(true);
    expect(stale.updatedTrack.error).toBeUndefined();
  });
});

describe("settings change", () => {
  function library() {
    return [
      planned("/m/a.wav", 1),
      planned("/m/b.wav", 1),
      planned("/m/done.wav", 1, { stage: "Completed" }),
      track("/m/queued.wav"),
    ];
  }

  it("keeps only plans of the newest settings after two quick target changes", async () => {
    const ctx = driverContext({ state: { destinationDir: "/out", tracks: library() } });
    await settle(ctx);
    const revision = ctx.store.get().settingsRevision;
    ctx.fake.plan.hold = true;

    expect(changeSettings(ctx, { targetLufs: -9 })).toBe(true);
    expect(ctx.store.get().settingsRevision).toBe(revision + 1);
    // Measured, unfinished tracks wait for their new plan; the completed one keeps its stage.
    expect(ctx.store.get().tracks.map((t) => t.stage)).toEqual(["Queued", "Queued", "Completed", "Queued"]);
    expect(ctx.store.get().planning).toBe(1);
    await vi.waitFor(() => expect(ctx.fake.plan.held).toHaveLength(3));
    const older = [...ctx.fake.plan.held];

    expect(changeSettings(ctx, { targetLufs: -6 })).toBe(true);
    await vi.waitFor(() => expect(ctx.fake.plan.held).toHaveLength(6));
    expect(ctx.store.get().planning).toBe(2);
    const newer = ctx.fake.plan.held.filter((call) => !older.includes(call));
    expect(newer.map((c) => c.args.targetLufs)).toEqual([-6, -6, -6]);

    // The newer answers arrive first; the older ones after them must not win.
    newer.forEach((call) => call.answer());
    await settle(ctx);
    older.forEach((call) => call.answer());
    await settle(ctx);

    const state = ctx.store.get();
    expect(state.planning).toBe(0);
    expect(state.settingsRevision).toBe(revision + 2);
    expect(state.targetLufs).toBe(-6);
    const tracks = state.tracks;
    expect(tracks.map((t) => [t.stage, t.plan?.targetLufs, t.planRevision])).toEqual([
      ["Ready", -6, revision + 2],
      ["Ready", -6, revision + 2],
      ["Completed", -6, revision + 2],
      ["Queued", undefined, undefined],
    ]);
  });

  it("plans again a track whose answer came back stale during its import", async () => {
    const ctx = driverContext({ files: { folders: { "/m": ["/m/x.wav"] } } });
    ctx.fake.plan.hold = true;
    const done = ctx.drivers.imports.enqueue(["/m"]);
    await vi.waitFor(() => expect(ctx.fake.plan.held).toHaveLength(1));
    changeSettings(ctx, { mode: "MatchTarget" });
    ctx.fake.plan.hold = false;
    ctx.fake.plan.answerAll(); // the answer for the old settings
    await done;
    await settle(ctx);
    const [x] = ctx.store.get().tracks;
    expect(x).toMatchObject({ stage: "Ready", planRevision: ctx.store.get().settingsRevision });
    expect(x!.plan?.mode).toBe("MatchTarget");
    expect(x!.importStep).toBeUndefined();
  });

  it("is refused while processing, and for values that are not valid", () => {
    const ctx = driverContext({ state: { tracks: library() } });
    ctx.store.set({ processing: true });
    expect(changeSettings(ctx, { targetLufs: -9 })).toBe(false);
    ctx.store.set({ processing: false });
    expect(changeSettings(ctx, { targetLufs: Number.NaN })).toBe(false);
    expect(changeSettings(ctx, { destinationDir: "   " })).toBe(false);
    expect(changeSettings(ctx, { mode: "Loud" as never })).toBe(false);
    expect(ctx.store.get().targetLufs).toBe(-12);
    expect(ctx.fake.backend.callsOf("generate_processing_plan")).toHaveLength(0);
  });

  it("stores a chosen destination, trimmed, and re-plans for it", async () => {
    const ctx = driverContext({ state: { tracks: [planned("/m/a.wav", 1)] } });
    expect(chooseDestination(ctx, "  /mnt/usb/Out  ")).toBe(true);
    expect(ctx.memory.data.get(STORAGE_KEYS.destinationDir)).toBe("/mnt/usb/Out");
    expect(ctx.store.get()).toMatchObject({ destinationDir: "/mnt/usb/Out", destinationChosen: true });
    await settle(ctx);
    expect(ctx.store.get().tracks[0]!.plan?.destinationPath).toBe("/mnt/usb/Out/a.wav");
    expect(ctx.store.get().planning).toBe(0);
  });
});
