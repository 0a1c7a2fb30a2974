// The batch driver: processes the checked, ready tracks inside one back-end
// job session, with a bounded number of tracks at once, cancellation, progress
// (in the page and on the taskbar) and a completion notification.

import { createChannel } from "../client/bridge";
import type { Api } from "../client/commands";
import type { ShellServices } from "../client/shell";
import { errorText } from "../client/transport";
import type {
  LibraryTrack,
  OutputVerification,
  ProcessingProgress,
  TaskbarStatus,
  TrackProgress,
} from "../client/types";
import { countText, resultCategory, type ResultCategory } from "../format/batchResults";
import { batchPercent, weightedFraction } from "../format/batchProgress";
import { trackVerdict } from "../verdict/verdict";
import type { PageEnvironment } from "./environment";
import { prepareBatchOutputs, type OutputSettings } from "./outputs";
import type { PlanningCoordinator } from "./planning";
import { CANCELLED_BEFORE_START } from "./texts";
import { completedOutputOf, isCompletedStage, patchTrack } from "./tracks";

export type BatchApi = Pick<
  Api,
  | "startJobSession"
  | "endJobSession"
  | "resetCancelFlag"
  | "startProcessingTrack"
  | "setTaskbarProgress"
  | "planOutputPaths"
  | "classifyExistingOutputs"
>;

export interface BatchCallbacks {
  onBusyChange(processing: boolean, cancelling: boolean): void;
  /** 0 to 100, by the audio duration of the tracks done; after each track. */
  onProgress(percent: number): void;
  /** The job session is open and these tracks, in this order, are about to be processed. */
  onBatchStart?(trackIds: readonly string[]): void;
  /** A change of one track, applied to the track as it is when it runs. */
  onTrackUpdate(trackId: string, change: (track: LibraryTrack) => LibraryTrack): void;
  /** `start_job_session` failed with this text; no batch ran. */
  onSessionError(error: string): void;
  isCancelRequested(): boolean;
}

export interface BatchOptions {
  enableNotifications: boolean;
  /** The worker count, 1 to 8. */
  concurrency: number;
  /** Where the outputs go; absent: each plan's destination as it is. */
  outputs?: OutputSettings;
  /** "Replace outdated outputs": this source's own outputs made with other settings are replaced. */
  replaceOutdated?: boolean;
}

/**
 * Clears the taskbar's error state the next time the window gains focus, and
 * forgets that wish when a new batch starts.
 */
export class TaskbarErrorReset {
  private cancel: (() => void) | null = null;

  constructor(
    private readonly api: Pick<Api, "setTaskbarProgress">,
    private readonly environment: Pick<PageEnvironment, "onNextWindowFocus">,
  ) {}

  arm(): void {
    this.disarm();
    this.cancel = this.environment.onNextWindowFocus(() => {
      this.cancel = null;
      setTaskbar(this.api, null, "None");
    });
  }

  disarm(): void {
    this.cancel?.();
    this.cancel = null;
  }
}

export interface BatchDeps {
  api: BatchApi;
  shell: Pick<ShellServices, "notificationPermission" | "requestNotificationPermission" | "notify">;
  environment: Pick<PageEnvironment, "now" | "isWindowFocused" | "isWindowVisible">;
  taskbarReset: TaskbarErrorReset;
}

export interface BatchSummary {
  /** Tracks taken into the batch. */
  total: number;
  /** Their ids, in batch order (those found up to date included). */
  trackIds: string[];
  /** Processed tracks, including those completed with warnings. */
  successCount: number;
  warningCount: number;
  /** Of the processed tracks, those whose verdict is "Verified, with notes" and "Missed target". */
  withNotesCount: number;
  missedTargetCount: number;
  failureCount: number;
  cancelledCount: number;
  /** Null when no job session was opened. */
  jobId: string | null;
  /** Settles once the completion notification was sent or skipped; never rejects. */
  notification: Promise<void>;
}

/** Sets the taskbar indicator; `progress` null leaves the value unset. Failures are only logged. */
export function setTaskbar(
  api: Pick<Api, "setTaskbarProgress">,
  progress: number | null,
  status: TaskbarStatus,
): void {
  api.setTaskbarProgress(progress ?? undefined, status).catch((error: unknown) => {
    console.warn("Could not set the taskbar progress:", errorText(error));
  });
}

export interface NotificationCounts {
  total: number;
  /** Written tracks by their verdict's status word. */
  verified: number;
  withNotes: number;
  missedTarget: number;
  failed: number;
  cancelled: number;
}

/** Title and body of the completion notification, counting the tracks in the results panel's words. */
export function batchNotification(counts: NotificationCounts): { title: string; body: string } {
  const { total, verified, withNotes, missedTarget, failed, cancelled } = counts;
  if (failed > 0 || cancelled > 0) {
    const parts: string[] = [];
    if (verified + withNotes + missedTarget > 0) parts.push(`${verified + withNotes + missedTarget} completed`);
    if (failed > 0) parts.push(`${failed} failed`);
    if (cancelled > 0) parts.push(`${cancelled} cancelled`);
    return { title: "Lumetra: Batch Finished with Errors", body: `${parts.join(", ")}.` };
  }
  if (withNotes + missedTarget > 0) {
    const parts: Array<[ResultCategory, number]> = [
      ["verified", verified],
      ["withNotes", withNotes],
      ["missedTarget", missedTarget],
    ];
    return {
      title: "Lumetra: Batch Finished with Warnings",
      body: `${parts
        .filter(([, count]) => count > 0)
        .map(([category, count]) => countText(category, count))
        .join(" · ")}.`,
    };
  }
  return { title: "Lumetra: Batch Complete", body: `All ${total} tracks verified.` };
}

/** Sends the notification when permission is (or becomes) granted. Failures are only logged. */
async function notify(
  shell: BatchDeps["shell"],
  message: { title: string; body: string },
): Promise<void> {
  try {
    let permission = await shell.notificationPermission();
    if (permission !== "granted") permission = await shell.requestNotificationPermission();
    if (permission !== "granted") return;
    await shell.notify(message.title, message.body);
  } catch (error) {
    console.warn("Could not show the batch notification:", errorText(error));
  }
}

function completedStage(verification: OutputVerification): LibraryTrack["stage"] {
  return verification.verificationStatus === "PassedWithWarnings"
    ? "CompletedWithWarnings"
    : "Completed";
}

const CANCELLED_PATTERN = /cancelled/i;

const PROGRESS_STAGES: readonly string[] = ["writing", "decoding", "verifying"];

/** The row's progress from a channel message; null for a message of unknown form. */
function trackProgressOf(message: ProcessingProgress): TrackProgress | null {
  if (typeof message !== "object" || message === null) return null;
  const { stage, percent } = message;
  if (!PROGRESS_STAGES.includes(stage) || typeof percent !== "number" || !Number.isFinite(percent)) {
    return null;
  }
  return { stage, percent: Math.min(100, Math.max(0, percent)) };
}

/**
 * Processes the processable tracks of `tracks` (the list as it is now). With
 * none, nothing happens at all, not even a job session. The session is ended
 * whatever happens once it was opened.
 */
export async function runBatch(
  deps: BatchDeps,
  tracks: readonly LibraryTrack[],
  coordinator: Pick<PlanningCoordinator, "getProcessableTracks">,
  callbacks: BatchCallbacks,
  options: BatchOptions,
): Promise<BatchSummary> {
  const { api } = deps;
  const processable = coordinator.getProcessableTracks(tracks);
  const summary: BatchSummary = {
    total: processable.length,
    trackIds: processable.map((track) => track.id),
    successCount: 0,
    warningCount: 0,
    withNotesCount: 0,
    missedTargetCount: 0,
    failureCount: 0,
    cancelledCount: 0,
    jobId: null,
    notification: Promise.resolve(),
  };
  if (processable.length === 0) return summary;

  let batch: readonly LibraryTrack[] = processable;
  if (options.outputs !== undefined) {
    const prepared = await prepareBatchOutputs(
      api,
      tracks,
      processable,
      options.outputs,
      callbacks.onTrackUpdate,
    );
    summary.successCount += prepared.upToDate;
    summary.failureCount += prepared.failed;
    batch = prepared.toProcess;
    if (batch.length === 0) return summary;
  }

  const jobId = `job_${deps.environment.now()}`;
  try {
    await api.startJobSession(jobId);
  } catch (error) {
    callbacks.onBusyChange(false, false);
    callbacks.onSessionError(errorText(error));
    return summary;
  }
  summary.jobId = jobId;

  let unexpected = false;
  try {
    // A cancel pressed while the session was starting stays visible.
    callbacks.onBusyChange(true, callbacks.isCancelRequested());
    callbacks.onProgress(0);
    deps.taskbarReset.disarm();
    setTaskbar(api, 0, "Normal");
    try {
      await api.resetCancelFlag();
    } catch (error) {
      console.warn("Could not reset the processing cancel flag:", errorText(error));
    }

    callbacks.onBatchStart?.(batch.map((track) => track.id));
    const started = new Set<string>();
    const finished = new Set<string>();
    const finishedPercent = () =>
      batchPercent(
        weightedFraction(
          batch.map((track) => ({
            durationSeconds: track.source.durationSeconds,
            fraction: finished.has(track.id) ? 1 : 0,
          })),
        ),
        finished.size === batch.length,
      );
    let next = 0;
    let stop = false;
    const workers = Math.max(1, Math.min(options.concurrency, batch.length));

    const worker = async () => {
      for (;;) {
        if (stop || callbacks.isCancelRequested()) return;
        const track = batch[next];
        if (track === undefined) return;
        next += 1;
        started.add(track.id);
        const plan = track.plan!;
        callbacks.onTrackUpdate(track.id, (t) =>
          patchTrack(t, { stage: "Processing", progress: undefined }),
        );
        // The row follows the back end's steps; updates are applied once per frame.
        const channel = createChannel<ProcessingProgress>((message) => {
          const progress = trackProgressOf(message);
          if (progress === null) return;
          callbacks.onTrackUpdate(track.id, (t) =>
            t.stage === "Processing" ? patchTrack(t, { progress }) : t,
          );
        });
        try {
          const verification = await api
            .startProcessingTrack({
              plan,
              sourcePath: track.source.path,
              jobId,
              replaceOutdated: options.replaceOutdated === true ? true : undefined,
              onProgress: channel.ref,
            })
            .finally(() => channel.dispose());
          const stage = completedStage(verification);
          const completedOutput = completedOutputOf(`${jobId}:${track.id}`, plan, verification);
          callbacks.onTrackUpdate(track.id, (t) =>
            patchTrack(t, { stage, verification, completedOutput, error: undefined, progress: undefined }),
          );
          summary.successCount += 1;
          if (stage === "CompletedWithWarnings") summary.warningCount += 1;
          const category = resultCategory(
            trackVerdict({ stage, plan, analysis: track.analysis, verification, completedOutput }),
          );
          if (category === "withNotes") summary.withNotesCount += 1;
          if (category === "missedTarget") summary.missedTargetCount += 1;
        } catch (error) {
          const text = errorText(error);
          if (CANCELLED_PATTERN.test(text) || callbacks.isCancelRequested()) {
            callbacks.onTrackUpdate(track.id, (t) =>
              patchTrack(t, { stage: "Cancelled", error: text, progress: undefined }),
            );
            summary.cancelledCount += 1;
            stop = true;
            return;
          }
          callbacks.onTrackUpdate(track.id, (t) =>
            patchTrack(t, { stage: "Failed", error: text, progress: undefined }),
          );
          summary.failureCount += 1;
        }
        finished.add(track.id);
        const percent = finishedPercent();
        callbacks.onProgress(percent);
        setTaskbar(api, percent, "Normal");
      }
    };

    const endings = await Promise.allSettled(Array.from({ length: workers }, worker));
    for (const ending of endings) {
      if (ending.status === "rejected") {
        unexpected = true;
        console.error("Batch processing failed:", ending.reason);
      }
    }

    if (stop || unexpected || callbacks.isCancelRequested()) {
      for (const track of batch) {
        if (started.has(track.id)) continue;
        callbacks.onTrackUpdate(track.id, (t) =>
          isCompletedStage(t.stage)
            ? t
            : patchTrack(t, { stage: "Cancelled", error: CANCELLED_BEFORE_START }),
        );
        summary.cancelledCount += 1;
      }
    }
  } catch (error) {
    unexpected = true;
    console.error("Batch processing failed:", error);
  } finally {
    try {
      await api.endJobSession();
    } catch (error) {
      console.error("Could not end the job session:", errorText(error));
    }
    callbacks.onBusyChange(false, false);
    if (summary.failureCount > 0 || summary.cancelledCount > 0 || unexpected) {
      setTaskbar(api, 100, "Error");
      deps.taskbarReset.arm();
    } else {
      setTaskbar(api, null, "None");
    }
  }

  const hidden = !deps.environment.isWindowFocused() || !deps.environment.isWindowVisible();
  if (options.enableNotifications && hidden) {
    summary.notification = notify(
      deps.shell,
      batchNotification({
        total: summary.total,
        verified: summary.successCount - summary.withNotesCount - summary.missedTargetCount,
        withNotes: summary.withNotesCount,
        missedTarget: summary.missedTargetCount,
        failed: summary.failureCount,
        cancelled: summary.cancelledCount,
      }),
    );
  }
  return summary;
}
