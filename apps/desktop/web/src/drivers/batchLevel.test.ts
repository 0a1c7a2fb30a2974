import { describe, expect, it } from "vitest";
import { setTrackMode } from "../app/actions";
import { trackToDto } from "../app/session";
import type { BatchLevelItem, BatchLevelSummary, LibraryTrack } from "../client/types";
import { analysisOf, driverContext, planFromArgs, settle } from "../testing/libraryBackend";
import { deferred, type Deferred } from "../testing/fakes";
import { sourceFile, track } from "../testing/records";

const SETTINGS = {
  targetLufs: -12,
  ceilingDbtp: -1,
  mode: "PreserveDynamics",
  destinationDir: "/out",
  allowFrameGain: true,
  neutralizeReplayGain: true,
} as const;

function ready(path: string, extra: Partial<LibraryTrack> = {}): LibraryTrack {
  const plan = planFromArgs({ sourceFile: sourceFile(path), ...SETTINGS });
  return track(path, { analysis: analysisOf(path), plan, planRevision: 1, stage: "Ready", ...extra });
}

function summaryOf(items: BatchLevelItem[], extra: Partial<BatchLevelSummary> = {}): BatchLevelSummary {
  return {
    trackCount: items.length,
    limitedCount: 0,
    reachingCount: items.length,
    shortCount: 0,
    largestShortfallDb: 0,
    turnedDownCount: 0,
    commonLevelLufs: -13.4,
    heldDownBy: items.slice(0, 1).map((item) => item.id),
    liftedLevelLufs: -11.2,
    ...extra,
  };
}

const sentIds = (args: { tracks?: unknown }) => (args.tracks as BatchLevelItem[]).map((item) => item.id);

describe("the batch's figures before Process", () => {
  it("asks, once the plans settle, about the checked, ready tracks with current plans only", async () => {
    const ctx = driverContext({
      handlers: { summarize_batch_level: (args) => summaryOf(args.tracks as BatchLevelItem[]) },
      state: {
        planning: 1,
        tracks: [
          ready("/m/a.wav"),
          ready("/m/unchecked.wav", { selected: false }),
          ready("/m/stale.wav", { planRevision: 0 }),
          ready("/m/failed.wav", { stage: "Failed", error: "Audio core error: x" }),
          ready("/m/done.wav", { stage: "Completed" }),
          ready("/m/b.wav"),
        ],
      },
    });
    await settle(ctx);
    expect(ctx.fake.backend.callsOf("summarize_batch_level")).toEqual([]);

    ctx.store.set({ planning: 0 });
    await settle(ctx);
    const calls = ctx.fake.backend.callsOf("summarize_batch_level");
    expect(calls.map(sentIds)).toEqual([["/m/a.wav", "/m/b.wav"]]);
    const sent = calls[0]!.tracks as BatchLevelItem[];
    expect(sent[0]!.plan).toBe(ctx.store.get().tracks[0]!.plan);
    expect(ctx.store.get().batchLevel).toEqual({
      revision: ctx.store.get().settingsRevision,
      summary: summaryOf(sent),
    });

    // Nothing changed in the plans: no second question.
    ctx.store.set({ recentActivity: "something else" });
    await settle(ctx);
    expect(ctx.fake.backend.callsOf("summarize_batch_level")).toHaveLength(1);

    // No checked track is ready any more: no figures.
    ctx.store.set((state) => ({ tracks: state.tracks.map((t) => ({ ...t, selected: false })) }));
    await settle(ctx);
    expect(ctx.store.get().batchLevel).toBeNull();
    expect(ctx.fake.backend.callsOf("summarize_batch_level")).toHaveLength(1);
  });

  it("keeps one question out at a time and never shows figures of plans that changed meanwhile", async () => {
    const answers: Deferred<BatchLevelSummary>[] = [];
    const ctx = driverContext({
      handlers: {
        summarize_batch_level: () => {
          const answer = deferred<BatchLevelSummary>();
          answers.push(answer);
          return answer.promise;
        },
      },
      state: { tracks: [ready("/m/a.wav"), ready("/m/b.wav")] },
    });
    await settle(ctx);
    expect(answers).toHaveLength(1);

    // /m/b.wav is unchecked while the first answer is on its way.
    ctx.store.set((state) => ({
      tracks: state.tracks.map((t) => (t.id === "/m/b.wav" ? { ...t, selected: false } : t)),
    }));
    await settle(ctx);
    expect(answers).toHaveLength(1);

    answers[0]!.resolve(summaryOf([], { trackCount: 2, commonLevelLufs: -20 }));
    await settle(ctx);
    expect(ctx.store.get().batchLevel).toBeNull();
    const calls = ctx.fake.backend.callsOf("summarize_batch_level");
    expect(calls.map(sentIds)).toEqual([["/m/a.wav", "/m/b.wav"], ["/m/a.wav"]]);

    answers[1]!.resolve(summaryOf([], { trackCount: 1, commonLevelLufs: -14 }));
    await settle(ctx);
    expect(ctx.store.get().batchLevel?.summary).toMatchObject({ trackCount: 1, commonLevelLufs: -14 });
  });
});

describe("limiting the tracks that hold the batch down", () => {
  it("plans those tracks with the limiter and the others with the batch's mode, and saves it", async () => {
    const ctx = driverContext({
      state: { tracks: [ready("/m/a.wav"), ready("/m/b.wav"), ready("/m/c.wav")], ...SETTINGS },
    });
    await settle(ctx);
    expect(setTrackMode(ctx, ["/m/a.wav", "/m/c.wav"], "MatchTarget")).toBe(true);
    await settle(ctx);

    const modes = () =>
      Object.fromEntries(ctx.store.get().tracks.map((t) => [t.id, [t.trackMode, t.plan?.mode, t.stage]]));
    expect(modes()).toEqual({
      "/m/a.wav": ["MatchTarget", "MatchTarget", "Ready"],
      "/m/b.wav": [undefined, "PreserveDynamics", "Ready"],
      "/m/c.wav": ["MatchTarget", "MatchTarget", "Ready"],
    });
    // Every plan is for the new revision, and the figures are asked for with the limited plans.
    const revision = ctx.store.get().settingsRevision;
    expect(ctx.store.get().tracks.every((t) => t.planRevision === revision)).toBe(true);
    const last = ctx.fake.backend.callsOf("summarize_batch_level").at(-1)!;
    expect((last.tracks as BatchLevelItem[]).map((item) => item.plan.mode)).toEqual([
      "MatchTarget",
      "PreserveDynamics",
      "MatchTarget",
    ]);
    // The saved session keeps the track's own mode.
    expect(ctx.store.get().tracks.map((t) => trackToDto(t).trackMode)).toEqual([
      "MatchTarget",
      null,
      "MatchTarget",
    ]);

    // The batch's mode changes: a limited track keeps its own.
    ctx.drivers.changePlanningSettings({ mode: "MatchTarget" });
    await settle(ctx);
    ctx.drivers.changePlanningSettings({ mode: "PreserveDynamics" });
    await settle(ctx);
    expect(modes()["/m/a.wav"]).toEqual(["MatchTarget", "MatchTarget", "Ready"]);
    expect(modes()["/m/b.wav"]).toEqual([undefined, "PreserveDynamics", "Ready"]);

    // Back to the batch's mode.
    expect(setTrackMode(ctx, ["/m/a.wav", "/m/c.wav"], undefined)).toBe(true);
    await settle(ctx);
    expect(modes()["/m/a.wav"]).toEqual([undefined, "PreserveDynamics", "Ready"]);
    expect(ctx.store.get().tracks[0]).not.toHaveProperty("trackMode");
  });

  it("is refused while a batch runs and when nothing changes", async () => {
    const ctx = driverContext({ state: { tracks: [ready("/m/a.wav")], ...SETTINGS } });
    await settle(ctx);
    const revision = ctx.store.get().settingsRevision;
    expect(setTrackMode(ctx, ["/m/a.wav"], undefined)).toBe(false);
    ctx.store.set({ processing: true });
    expect(setTrackMode(ctx, ["/m/a.wav"], "MatchTarget")).toBe(false);
    expect(ctx.store.get().tracks[0]!.trackMode).toBeUndefined();
    expect(ctx.store.get().settingsRevision).toBe(revision);
  });
});
