import { describe, expect, it } from "vitest";
import { retryAllFailed, retryTrack } from "../app/libraryActions";
import type { LibraryTrack } from "../client/types";
import { analysisOf, driverContext, silentAnalysis } from "../testing/libraryBackend";
import { sourceFile, track } from "../testing/records";
import { placeholderSource } from "./tracks";
import { ANALYSIS_CANCELLED, SILENT_TRACK_ERROR } from "./texts";

function unreadable(path: string): LibraryTrack {
  const source = placeholderSource({ path, fileName: path.split("/").pop()!, error: "x" });
  return { id: path, source, stage: "Failed", error: "Media I/O error: Permission denied", selected: false };
}

describe("retry of one track", () => {
  it("probes a placeholder source again, measures and plans it", async () => {
    const ctx = driverContext({ state: { tracks: [unreadable("/m/locked.flac")] } });
    await retryTrack(ctx, "/m/locked.flac");
    expect(ctx.fake.backend.callsOf("probe_file")).toEqual([{ path: "/m/locked.flac" }]);
    expect(ctx.fake.backend.callsOf("analyze_track")).toEqual([{ path: "/m/locked.flac" }]);
    const [t] = ctx.store.get().tracks;
    expect(t).toMatchObject({ stage: "Ready", selected: true, planRevision: 1 });
    expect(t!.source).toEqual(sourceFile("/m/locked.flac"));
    expect(t!.error).toBeUndefined();
    expect(t!.importStep).toBeUndefined();
  });

  it("only plans a track that was measured", async () => {
    const ctx = driverContext({
      state: {
        tracks: [
          track("/m/a.wav", {
            analysis: analysisOf("a"),
            stage: "Cancelled",
            error: ANALYSIS_CANCELLED,
            selected: false,
          }),
        ],
      },
    });
    await retryTrack(ctx, "/m/a.wav");
    // The ready track then counts in the batch's figures.
    expect(ctx.fake.backend.calls.map((c) => c.name)).toEqual([
      "generate_processing_plan",
      "summarize_batch_level",
    ]);
    expect(ctx.store.get().tracks[0]).toMatchObject({ stage: "Ready", selected: true });
  });

  it("measures a silent track again and fails it when it is still silent", async () => {
    const ctx = driverContext({
      files: { analyses: { "/m/quiet.wav": silentAnalysis() } },
      state: {
        tracks: [
          track("/m/quiet.wav", { analysis: silentAnalysis(), stage: "Failed", error: SILENT_TRACK_ERROR }),
        ],
      },
    });
    await retryTrack(ctx, "/m/quiet.wav");
    expect(ctx.fake.backend.callsOf("analyze_track")).toHaveLength(1);
    expect(ctx.fake.backend.callsOf("generate_processing_plan")).toHaveLength(0);
    expect(ctx.store.get().tracks[0]).toMatchObject({ stage: "Failed", error: SILENT_TRACK_ERROR });
  });

  it("fails with the back end's text when the file is still unreadable", async () => {
    const ctx = driverContext({
      state: { tracks: [unreadable("/m/locked.flac")] },
      handlers: {
        probe_file: () => {
          throw "Media I/O error: I/O error: Permission denied";
        },
      },
    });
    await retryTrack(ctx, "/m/locked.flac");
    expect(ctx.store.get().tracks[0]).toMatchObject({
      stage: "Failed",
      error: "Media I/O error: I/O error: Permission denied",
      selected: true,
    });
  });

  it("leaves ready tracks alone and is refused while processing", async () => {
    const ctx = driverContext({
      state: { tracks: [track("/m/a.wav", { stage: "Ready" }), unreadable("/m/b.wav")] },
    });
    await retryTrack(ctx, "/m/a.wav");
    ctx.store.set({ processing: true });
    await retryTrack(ctx, "/m/b.wav");
    expect(ctx.fake.backend.calls).toHaveLength(0);
  });
});

describe("Retry All Failed", () => {
  it("retries every failed or cancelled track one after another and says how many", async () => {
    const ctx = driverContext({
      state: {
        tracks: [
          unreadable("/m/a.flac"),
          track("/m/b.wav", { stage: "Ready" }),
          track("/m/c.wav", { analysis: analysisOf("c"), stage: "Cancelled" }),
        ],
      },
    });
    ctx.fake.plan.hold = true;
    const done = retryAllFailed(ctx);
    // One after another: the second retry waits for the first.
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(ctx.fake.backend.callsOf("generate_processing_plan")).toHaveLength(1);
    ctx.fake.plan.hold = false;
    ctx.fake.plan.answerAll();
    await done;
    expect(ctx.store.get().tracks.map((t) => t.stage)).toEqual(["Ready", "Ready", "Ready"]);
    expect(ctx.store.get().notice?.text).toBe("Re-queued 2 track(s) for processing");
  });
});
