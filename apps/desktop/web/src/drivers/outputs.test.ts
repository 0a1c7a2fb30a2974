import { describe, expect, it, vi } from "vitest";
import type { ExistingOutputAnswer, ExistingOutputItem, PlannedOutputPath } from "../client/commands";
import type { LibraryTrack } from "../client/types";
import { nothingToProcessReason, ALL_PROCESSED, NONE_READY, NO_TRACK_CHECKED } from "../format/track";
import { libraryTrack, plan, verification } from "../views/library/testTracks";
import { prepareBatchOutputs, type OutputsApi } from "./outputs";
import { applyPlanFields, outputMadeForOtherSettings } from "./planning";

const SETTINGS = { destinationDir: "/out", layout: "KeepFolderStructure" as const, musicRoots: ["/m"] };

function planned(path: string): LibraryTrack {
  const name = path.split("/").pop()!;
  return libraryTrack(path, "Ready", { plan: plan({ destinationPath: `/out/${name}` }), planRevision: 1 });
}

function fakeApi(paths: PlannedOutputPath[], states: ExistingOutputAnswer[]) {
  return {
    planOutputPaths: vi.fn(async () => paths),
    classifyExistingOutputs: vi.fn(async (_items: ExistingOutputItem[]) => states),
  } satisfies OutputsApi;
}

/** Applies the updates to a copy of the library, as the page's track updates would. */
function recorder(library: readonly LibraryTrack[]) {
  const tracks = new Map(library.map((track) => [track.id, track]));
  return {
    tracks,
    update: (id: string, change: (track: LibraryTrack) => LibraryTrack) => tracks.set(id, change(tracks.get(id)!)),
  };
}

describe("preparing a batch's outputs", () => {
  it("plans over the whole library, moves plans to their place and ends up-to-date tracks", async () => {
    const house = planned("/m/House/Intro.mp3");
    const techno = planned("/m/Techno/Intro.mp3");
    const outside = planned("/m/bad.mp3");
    const unchecked = { ...planned("/m/Other/x.mp3"), selected: false };
    const library = [house, techno, outside, unchecked];
    const api = fakeApi(
      [
        { destinationPath: "/out/House/Intro.mp3" },
        { destinationPath: "/out/Techno/Intro.mp3" },
        { error: "Destination path is too long: /out/…" },
        { destinationPath: "/out/Other/x.mp3" },
      ],
      [{ state: "UpToDate", verification: verification() }, { state: "Outdated" }],
    );
    const { tracks, update } = recorder(library);

    const prepared = await prepareBatchOutputs(api, library, [house, techno, outside], SETTINGS, update);

    expect(api.planOutputPaths).toHaveBeenCalledWith({
      sourcePaths: ["/m/House/Intro.mp3", "/m/Techno/Intro.mp3", "/m/bad.mp3", "/m/Other/x.mp3"],
      destinationDir: "/out",
      layout: "KeepFolderStructure",
      musicRoots: ["/m"],
    });
    const classified = api.classifyExistingOutputs.mock.calls[0]![0];
    expect(classified.map((item) => item.plan.destinationPath)).toEqual([
      "/out/House/Intro.mp3",
      "/out/Techno/Intro.mp3",
    ]);
    expect(prepared.upToDate).toBe(1);
    expect(prepared.failed).toBe(1);
    expect(prepared.toProcess.map((track) => [track.id, track.plan?.destinationPath])).toEqual([
      ["/m/Techno/Intro.mp3", "/out/Techno/Intro.mp3"],
    ]);
    const upToDate = tracks.get("/m/House/Intro.mp3")!;
    expect(upToDate.stage).toBe("UpToDate");
    expect(upToDate.verification?.verificationStatus).toBe("Passed");
    expect(upToDate.completedOutput?.path).toBe("/out/House/Intro.mp3");
    expect(upToDate.completedOutput?.targetLufs).toBe(-12);
    expect(tracks.get("/m/Techno/Intro.mp3")!.plan?.destinationPath).toBe("/out/Techno/Intro.mp3");
    expect(tracks.get("/m/bad.mp3")).toMatchObject({ stage: "Failed", error: "Destination path is too long: /out/…" });
    expect(tracks.get("/m/Other/x.mp3")).toBe(unchecked);
  });

  it("processes the batch as planned when the back end cannot tell", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const track = planned("/m/a.mp3");
    const api = {
      planOutputPaths: vi.fn(async () => Promise.reject("unknown command")),
      classifyExistingOutputs: vi.fn(async () => Promise.reject("unknown command")),
    };
    const prepared = await prepareBatchOutputs(api, [track], [track], SETTINGS, () => {
      throw new Error("no update expected");
    });
    expect(prepared).toEqual({ toProcess: [track], upToDate: 0, failed: 0 });
    expect(warn).toHaveBeenCalledTimes(2);
  });
});

describe("completed tracks and the settings", () => {
  const output = {
    passId: "p",
    path: "/out/a.wav",
    fingerprint: "b".repeat(64),
    sourceFingerprint: "a".repeat(64),
    targetLufs: -12,
    ceilingDbtp: -1,
    mode: "PreserveDynamics" as const,
  };
  const done = libraryTrack("/m/a.wav", "Completed", { completedOutput: output, verification: verification() });

  it.each([
    ["same settings", plan(), false, "Completed"],
    ["another target", plan({ targetLufs: -9 }), true, "Ready"],
    ["another ceiling", plan({ truePeakCeilingDbtp: -2 }), true, "Ready"],
    ["another mode", plan({ mode: "MatchTarget" }), true, "Ready"],
  ] as const)("%s", (_, newPlan, other, stage) => {
    expect(outputMadeForOtherSettings(done, newPlan)).toBe(other);
    const replanned = libraryTrack("/m/a.wav", "Ready", { plan: newPlan, planRevision: 2 });
    expect(applyPlanFields(done, replanned, { keepCompletedStage: true }).stage).toBe(stage);
  });

  it("says why nothing would be processed", () => {
    const ready = libraryTrack("/m/b.wav", "Ready", { plan: plan(), planRevision: 3 });
    expect(nothingToProcessReason([done, ready], 3)).toBeNull();
    expect(nothingToProcessReason([done, { ...ready, planRevision: 2 }], 3)).toBe(NONE_READY);
    expect(nothingToProcessReason([done, { ...done, id: "/m/c.wav", stage: "UpToDate" }], 3)).toBe(ALL_PROCESSED);
    expect(nothingToProcessReason([{ ...ready, selected: false }], 3)).toBe(NO_TRACK_CHECKED);
  });
});
