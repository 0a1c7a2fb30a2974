import { afterEach, describe, expect, it, vi } from "vitest";
import { cancelProcessing, startProcessing } from "../app/libraryActions";
import { startApp, type RunningApp } from "../app/startup";
import type { LibraryTrack, ProcessingStage } from "../client/types";
import { batchFigures } from "../format/batchProgress";
import { IDLE_IMPORT_STATUS } from "../state/appState";
import { STORAGE_KEYS } from "../storage/preferences";
import {
  analysisOf,
  driverContext,
  planFromArgs,
  sendProcessingProgress,
  settle,
  verificationOf,
  type DriverTestContext,
} from "../testing/libraryBackend";
import { sourceFile, track } from "../testing/records";
import { batchNotification } from "./batch";
import { CANCELLED_BEFORE_START } from "./texts";

const NOW = 1_760_000_000_000;

function ready(path: string, extra: Partial<LibraryTrack> = {}): LibraryTrack {
  const plan = planFromArgs({
    sourceFile: sourceFile(path),
    targetLufs: -12,
    ceilingDbtp: -1,
    mode: "PreserveDynamics",
    destinationDir: "/out",
  });
  return track(path, { analysis: analysisOf(path), plan, planRevision: 1, stage: "Ready", ...extra });
}

const paths = (n: number) => Array.from({ length: n }, (_, i) => `/m/t${i}.wav`);

/** A library whose plans are current (revision 1, destination "/out" chosen earlier). */
function context(tracks: LibraryTrack[], workerCount = 4): DriverTestContext {
  return driverContext({
    stored: { [STORAGE_KEYS.destinationDir]: "/out" },
    state: { tracks, workerCount },
  });
}

let running: RunningApp | undefined;
afterEach(() => {
  running?.dispose();
  running = undefined;
});

describe("batch workers", () => {
  it("runs min(worker count, tracks) tracks at once: 8 workers, 3 tracks, 3 calls", async () => {
    const ctx = context(paths(3).map((p) => ready(p)), 8);
    await settle(ctx);
    ctx.fake.process.hold = true;
    const batch = startProcessing(ctx);
    await vi.waitFor(() => expect(ctx.fake.process.held).toHaveLength(3));
    expect(ctx.store.get().settingsRevision).toBe(1);
    expect(ctx.store.get()).toMatchObject({ processing: true, batchStarting: true, progressPercent: 0 });
    await settle(ctx);
    expect(ctx.store.get().tracks.map((t) => t.stage)).toEqual(["Processing", "Processing", "Processing"]);
    expect(ctx.fake.process.held.map((c) => c.args)).toEqual(
      paths(3).map((p, i) => ({
        plan: ctx.store.get().tracks[i]!.plan,
        sourcePath: p,
        jobId: `job_${NOW}`,
        onProgress: { __lumetraChannel: expect.any(Number) },
      })),
    );
    ctx.fake.process.answerAll();
    const summary = await batch;
    expect(ctx.fake.process.maxInFlight).toBe(3);
    expect(summary).toMatchObject({ total: 3, successCount: 3, failureCount: 0, cancelledCount: 0 });
  });

  it("runs as many tracks at once as the worker count, also more than 8", async () => {
    const ctx = context(paths(14).map((p) => ready(p)), 12);
    await settle(ctx);
    ctx.fake.process.hold = true;
    const batch = startProcessing(ctx);
    await vi.waitFor(() => expect(ctx.fake.process.held).toHaveLength(12));
    ctx.fake.process.answerAll();
    await vi.waitFor(() => expect(ctx.fake.process.held).toHaveLength(2));
    ctx.fake.process.answerAll();
    expect(await batch).toMatchObject({ total: 14, successCount: 14 });
    expect(ctx.fake.process.maxInFlight).toBe(12);
  });

  it("processes only checked, ready tracks planned for the current settings", async () => {
    const ctx = context([
      ready("/m/ok.wav"),
      ready("/m/unchecked.wav", { selected: false }),
      ready("/m/failed.wav", { stage: "Failed", error: "x" }),
      ready("/m/stale.wav", { planRevision: 0 }),
      ready("/m/done.wav", { stage: "Completed" }),
    ]);
    await startProcessing(ctx);
    const processed = ctx.fake.backend.callsOf("start_processing_track").map((a) => a.sourcePath);
    expect(processed).toEqual(["/m/ok.wav"]);
  });

  it("does not open a job session when no track is processable", async () => {
    const ctx = context([ready("/m/a.wav", { selected: false })]);
    const summary = await startProcessing(ctx);
    expect(summary).toMatchObject({ total: 0, successCount: 0, cancelledCount: 0, jobId: null });
    expect(ctx.fake.backend.calls.map((c) => c.name)).not.toContain("start_job_session");
    expect(ctx.fake.backend.callsOf("set_taskbar_progress")).toEqual([]);
    expect(ctx.store.get()).toMatchObject({ processing: false, batchStarting: false, lastBatchCount: 0 });
    expect(ctx.store.get().recentActivity).toBe("No recent activity");
  });

  it("is refused while processing, starting, planning or importing", async () => {
    const ctx = context([ready("/m/a.wav")]);
    for (const flags of [{ processing: true }, { batchStarting: true }, { planning: 1 }]) {
      ctx.store.set({ processing: false, batchStarting: false, planning: 0, ...flags });
      expect(await startProcessing(ctx)).toBeNull();
    }
    ctx.store.set({ processing: false, batchStarting: false, planning: 0 });
    ctx.store.set({ importStatus: { ...ctx.store.get().importStatus, busy: true } });
    expect(await startProcessing(ctx)).toBeNull();
    expect(ctx.fake.backend.callsOf("start_job_session")).toHaveLength(0);
  });
});

describe("batch outcome", () => {
  it("stores verifications and outputs, reports progress and finishes the taskbar", async () => {
    const ctx = context([ready("/m/a.wav"), ready("/m/b.wav"), ready("/m/c.wav")], 1);
    ctx.fake.process.respond = (args) =>
      verificationOf(
        args.sourcePath === "/m/b.wav" ? "PassedWithWarnings" : "Passed",
        args.sourcePath as string,
      );
    running = startApp(ctx, window);
    await running.ready;
    const progress: number[] = [];
    ctx.store.subscribe((s, p) => {
      if (s.progressPercent !== p.progressPercent) progress.push(s.progressPercent);
    });

    const summary = await startProcessing(ctx);
    expect(summary).toMatchObject({ total: 3, successCount: 3, warningCount: 1, failureCount: 0 });
    const [a, b] = ctx.store.get().tracks;
    expect(a).toMatchObject({ stage: "Completed", verification: { verificationStatus: "Passed" } });
    expect(b!.stage).toBe("CompletedWithWarnings");
    expect(a!.completedOutput).toEqual({
      passId: `job_${NOW}:/m/a.wav`,
      path: "/out/a.wav",
      fingerprint: a!.verification!.outputFingerprint,
      sourceFingerprint: a!.verification!.sourceFingerprint,
      targetLufs: -12,
      ceilingDbtp: -1,
      mode: "PreserveDynamics",
    });
    expect(progress).toEqual([33, 67, 100]);
    expect(ctx.fake.taskbar()).toEqual([
      [0, "Normal"],
      [33, "Normal"],
      [67, "Normal"],
      [100, "Normal"],
      [undefined, "None"],
    ]);
    expect(ctx.fake.backend.callsOf("start_job_session")).toEqual([{ jobId: `job_${NOW}` }]);
    expect(ctx.fake.backend.callsOf("reset_cancel_flag")).toHaveLength(1);
    expect(ctx.fake.backend.callsOf("end_job_session")).toHaveLength(1);
    expect(ctx.store.get()).toMatchObject({
      processing: false,
      cancelling: false,
      batchStarting: false,
      lastBatchCount: 3,
      recentActivity: "Last batch finished",
    });
    // The list is saved right after the batch, with the results in it.
    const saved = ctx.fake.backend.callsOf("save_library_session").at(-1)!.tracks as { stage: string }[];
    expect(saved.map((t) => t.stage)).toEqual(["Completed", "CompletedWithWarnings", "Completed"]);
  });

  it("shows each track's progress messages, once per frame, and weighs the batch by duration", async () => {
    const lasting = (path: string, durationSeconds: number) =>
      ready(path, { source: { ...sourceFile(path), durationSeconds } });
    const ctx = context([lasting("/m/short.wav", 60), lasting("/m/long.wav", 180)], 2);
    await settle(ctx);
    ctx.fake.process.hold = true;
    const progress: number[] = [];
    ctx.store.subscribe((s, p) => {
      if (s.progressPercent !== p.progressPercent) progress.push(s.progressPercent);
    });
    // The import that brought the tracks in has ended; the status bar then speaks about the batch.
    ctx.store.set({ importStatus: { ...IDLE_IMPORT_STATUS, phase: "complete", ready: 2, completed: 2, total: 2 } });
    const batch = startProcessing(ctx);
    await vi.waitFor(() => expect(ctx.fake.process.held).toHaveLength(2));
    await settle(ctx);
    expect(ctx.store.get().batchRun).toEqual({ trackIds: ["/m/short.wav", "/m/long.wav"], startedAt: NOW });
    expect(ctx.store.get().importStatus.phase).toBe("idle");
    const [short, long] = ctx.fake.process.held;

    // Many messages within one frame make one change of the list.
    let listChanges = 0;
    const unsubscribe = ctx.store.subscribe((s, p) => {
      if (s.tracks !== p.tracks) listChanges += 1;
    });
    for (let percent = 0; percent <= 20; percent += 2) sendProcessingProgress(short!.args, "writing", percent);
    sendProcessingProgress(long!.args, "verifying", 60);
    sendProcessingProgress(long!.args, "bogus" as ProcessingStage, 70);
    ctx.drivers.updates.flush();
    unsubscribe();
    expect(listChanges).toBe(1);
    const tracks = ctx.store.get().tracks;
    expect(tracks.map((t) => [t.stage, t.progress])).toEqual([
      ["Processing", { stage: "writing", percent: 20 }],
      ["Processing", { stage: "verifying", percent: 60 }],
    ]);
    // (60 × 0.2 + 180 × 0.6) / 240 = 50 %.
    expect(batchFigures(tracks, ctx.store.get().batchRun!, NOW).percent).toBe(50);

    short!.answer();
    await settle(ctx);
    expect(ctx.store.get().tracks[0]).toMatchObject({ stage: "Completed" });
    expect(ctx.store.get().tracks[0]!.progress).toBeUndefined();
    // A late message of a finished track changes nothing.
    sendProcessingProgress(short!.args, "verifying", 100);
    await settle(ctx);
    expect(ctx.store.get().tracks[0]!.progress).toBeUndefined();
    long!.answer();
    await batch;
    expect(progress).toEqual([25, 100]);
    expect(ctx.fake.taskbar().slice(0, 3)).toEqual([
      [0, "Normal"],
      [25, "Normal"],
      [100, "Normal"],
    ]);
    expect(ctx.store.get().batchRun).toBeNull();
  });

  it("marks failures, keeps going, and shows the taskbar error until the window is focused", async () => {
    const ctx = context([ready("/m/a.wav"), ready("/m/b.wav")], 2);
    ctx.fake.process.respond = (args) => {
      if (args.sourcePath === "/m/a.wav") {
        throw "Processor error: Destination file already exists: /out/a.wav";
      }
      return verificationOf("Passed");
    };
    const summary = await startProcessing(ctx);
    expect(summary).toMatchObject({ successCount: 1, failureCount: 1, cancelledCount: 0 });
    expect(ctx.store.get().tracks[0]).toMatchObject({
      stage: "Failed",
      error: "Processor error: Destination file already exists: /out/a.wav",
    });
    expect(ctx.store.get().recentActivity).toBe("Last batch finished with errors");
    expect(ctx.fake.taskbar().at(-1)).toEqual([100, "Error"]);
    ctx.window.focus();
    expect(ctx.fake.taskbar().at(-1)).toEqual([undefined, "None"]);
    ctx.window.focus();
    expect(ctx.fake.taskbar()).toHaveLength(5);
  });

  it("reports a refused job session as a notice and processes nothing", async () => {
    const ctx = context([ready("/m/a.wav")]);
    ctx.fake.session.open = "job_1";
    const summary = await startProcessing(ctx);
    expect(summary).toMatchObject({ successCount: 0, jobId: null });
    expect(ctx.store.get().notice?.text).toBe(
      "Cannot start processing: A processing job is already active in the backend",
    );
    expect(ctx.fake.backend.callsOf("start_processing_track")).toHaveLength(0);
    expect(ctx.fake.backend.callsOf("end_job_session")).toHaveLength(0);
    expect(ctx.store.get()).toMatchObject({ processing: false, batchStarting: false });
  });

  it("ends the job session even when an answer makes no sense", async () => {
    const ctx = context([ready("/m/a.wav")]);
    ctx.fake.process.respond = () => null as never;
    const summary = await startProcessing(ctx);
    expect(summary?.failureCount).toBe(1);
    expect(ctx.fake.session.open).toBeNull();
    expect(ctx.store.get().processing).toBe(false);
  });
});

describe("batch cancel", () => {
  it("cancels running tracks with the back end's text and untouched ones before they start", async () => {
    const ctx = context(paths(5).map((p) => ready(p)), 2);
    ctx.fake.process.hold = true;
    const batch = startProcessing(ctx);
    await vi.waitFor(() => expect(ctx.fake.process.held).toHaveLength(2));
    // The first track finishes before the user cancels.
    ctx.fake.process.held[0]!.answer();
    await vi.waitFor(() => expect(ctx.fake.process.held).toHaveLength(2));

    cancelProcessing(ctx);
    expect(ctx.store.get().cancelling).toBe(true);
    expect(ctx.fake.backend.callsOf("cancel_processing")).toHaveLength(1);
    // The back end stops the running tracks with its own text.
    for (const call of [...ctx.fake.process.held]) call.fail("Processor error: Cancelled");
    const summary = await batch;

    expect(summary).toMatchObject({ total: 5, successCount: 1, failureCount: 0, cancelledCount: 4 });
    expect(ctx.store.get().tracks.map((t) => [t.stage, t.error])).toEqual([
      ["Completed", undefined],
      ["Cancelled", "Processor error: Cancelled"],
      ["Cancelled", "Processor error: Cancelled"],
      ["Cancelled", CANCELLED_BEFORE_START],
      ["Cancelled", CANCELLED_BEFORE_START],
    ]);
    expect(ctx.fake.backend.callsOf("start_processing_track")).toHaveLength(3);
    expect(ctx.fake.backend.callsOf("end_job_session")).toHaveLength(1);
    expect(ctx.store.get()).toMatchObject({
      processing: false,
      cancelling: false,
      lastBatchCount: 5,
      recentActivity: "Last batch cancelled",
    });
    expect(ctx.fake.taskbar().at(-1)).toEqual([100, "Error"]);
    ctx.window.focus();
    expect(ctx.fake.taskbar().at(-1)).toEqual([undefined, "None"]);
  });

  it("treats any failure after the cancel request as a cancellation and stops all workers", async () => {
    const ctx = context(paths(3).map((p) => ready(p)), 1);
    ctx.fake.process.hold = true;
    const batch = startProcessing(ctx);
    await vi.waitFor(() => expect(ctx.fake.process.held).toHaveLength(1));
    cancelProcessing(ctx);
    ctx.fake.process.held[0]!.fail("Processor error: I/O error: Broken pipe");
    const summary = await batch;
    expect(summary).toMatchObject({ cancelledCount: 3, failureCount: 0 });
    expect(ctx.store.get().tracks[0]).toMatchObject({
      stage: "Cancelled",
      error: "Processor error: I/O error: Broken pipe",
    });
  });

  it("ends the job session when the user cancels while the session is starting", async () => {
    const ctx = context(paths(2).map((p) => ready(p)));
    const started = ctx.fake.backend.api.startJobSession;
    let release!: () => void;
    ctx.fake.backend.api.startJobSession = (jobId) =>
      new Promise((resolve) => (release = () => resolve(started(jobId))));
    const batch = startProcessing(ctx);
    await vi.waitFor(() => expect(release).toBeDefined());
    cancelProcessing(ctx);
    release();
    const summary = await batch;
    expect(summary).toMatchObject({ cancelledCount: 2, successCount: 0 });
    expect(ctx.fake.backend.callsOf("start_processing_track")).toHaveLength(0);
    expect(ctx.fake.session.open).toBeNull();
  });
});

describe("completion notification", () => {
  const ERRORS = "Lumetra: Batch Finished with Errors";
  const WARNINGS = "Lumetra: Batch Finished with Warnings";
  // [label, total, verified, with notes, missed target, failed, cancelled, title, body]
  it.each([
    ["errors", 7, 2, 1, 1, 2, 1, ERRORS, "4 completed, 2 failed, 1 cancelled."],
    ["only cancellations", 2, 0, 0, 0, 0, 2, ERRORS, "2 cancelled."],
    ["only failures", 1, 0, 0, 0, 1, 0, ERRORS, "1 failed."],
    ["notes", 5, 3, 2, 0, 0, 0, WARNINGS, "3 Verified · 2 Verified, with notes."],
    ["a missed target", 3, 2, 0, 1, 0, 0, WARNINGS, "2 Verified · 1 Missed target."],
    ["all with notes", 2, 0, 2, 0, 0, 0, WARNINGS, "2 Verified, with notes."],
    ["all verified", 4, 4, 0, 0, 0, 0, "Lumetra: Batch Complete", "All 4 tracks verified."],
  ] as const)("%s", (_label, total, verified, withNotes, missedTarget, failed, cancelled, title, body) => {
    const counts = { total, verified, withNotes, missedTarget, failed, cancelled };
    expect(batchNotification(counts)).toEqual({ title, body });
  });

  it.each([
    ["focused and visible", { focused: true, visible: true }, true, false],
    ["unfocused", { focused: false, visible: true }, true, true],
    ["hidden", { focused: true, visible: false }, true, true],
    ["notifications off", { focused: false, visible: false }, false, false],
  ])("is sent only when enabled and the window is in the background: %s", async (...args) => {
    const [, win, enabled, sent] = args;
    const ctx = context([ready("/m/a.wav"), ready("/m/b.wav")]);
    ctx.store.set({ notificationsEnabled: enabled });
    Object.assign(ctx.window, win);
    const summary = await startProcessing(ctx);
    await summary!.notification;
    expect(ctx.notifications).toEqual(
      sent
        ? [{ title: "Lumetra: Batch Complete", body: "All 2 tracks verified." }]
        : [],
    );
  });

  it("counts the tracks by their verdicts, not by their stages", async () => {
    const ctx = context([ready("/m/a.wav"), ready("/m/b.wav"), ready("/m/c.wav")]);
    ctx.store.set({ notificationsEnabled: true });
    Object.assign(ctx.window, { focused: false, visible: true });
    ctx.fake.process.respond = (args) => {
      const path = args.sourcePath as string;
      // A note alone leaves an output verified (though its stage says warnings), a warning makes
      // it one with notes, and an output far off the target missed it.
      if (path === "/m/a.wav") {
        const noted = verificationOf("Passed", path);
        return { ...noted, warnings: ["INTER_SAMPLE_PEAKS_DETECTED"], verificationStatus: "PassedWithWarnings" };
      }
      if (path === "/m/b.wav") return verificationOf("PassedWithWarnings", path);
      return { ...verificationOf("Passed", path), targetDifferenceDb: -3.4, targetDeviationCompliant: "Failed" };
    };
    const summary = await startProcessing(ctx);
    await summary!.notification;
    expect(summary).toMatchObject({ successCount: 3, withNotesCount: 1, missedTargetCount: 1 });
    expect(ctx.notifications).toEqual([
      { title: "Lumetra: Batch Finished with Warnings", body: "1 Verified · 1 Verified, with notes · 1 Missed target." },
    ]);
  });

  it("asks for permission first and sends nothing without it", async () => {
    for (const answer of ["granted", "denied"] as const) {
      const asked: string[] = [];
      const ctx = driverContext({
        state: { tracks: [ready("/m/a.wav")] },
        shell: {
          notificationPermission: async () => (asked.push("check"), "denied"),
          requestNotificationPermission: async () => (asked.push("request"), answer),
        },
      });
      ctx.window.focused = false;
      await (await startProcessing(ctx))!.notification;
      expect(asked).toEqual(["check", "request"]);
      expect(ctx.notifications).toHaveLength(answer === "granted" ? 1 : 0);
    }
  });
});
