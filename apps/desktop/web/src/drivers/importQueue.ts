// The import queue: one import request at a time, in arrival order, with the
// import status the status bar shows. Progress reported by a request is only
// believed while that request is the current one and was not aborted, and
// only when it is consistent with what was reported before.

import { lastPathComponent } from "../app/importPaths";
import { errorText } from "../client/transport";
import { IDLE_IMPORT_STATUS, type ImportStatus } from "../state/appState";

export interface ImportCallbacks {
  /** Aborted when the request is cancelled or the queue disposed. */
  signal: AbortSignal;
  /** An ImportProgress message of the discovery (validated here). */
  reading(progress: unknown): void;
  /** Number of tracks the request is about to measure; once per request. */
  analyzing(count: number): void;
  /** One measured track has ended, ready or not; once per track id. */
  settled(trackId: string, ok: boolean): void;
}

/** Outcome counters of one request. */
export interface ImportOutcome {
  ready: number;
  failed: number;
  skipped: number;
  /** Nothing new and nothing skipped was found. */
  empty: boolean;
}

export type ImportRun = (
  paths: readonly string[],
  requestId: string,
  callbacks: ImportCallbacks,
) => Promise<ImportOutcome>;

/** Random UUID; falls back to getRandomValues where randomUUID is missing (insecure contexts). */
function randomUuid(): string {
  if (typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6]! & 0x0f) | 0x40;
  bytes[8] = (bytes[8]! & 0x3f) | 0x80;
  const hex = Array.from(bytes, (byte) => byte.toString(16).padStart(2, "0")).join("");
  const part = (from: number, to?: number) => hex.slice(from, to);
  return `${part(0, 8)}-${part(8, 12)}-${part(12, 16)}-${part(16, 20)}-${part(20)}`;
}

export function newImportRequestId(): string {
  return `lm-import-${randomUuid()}`;
}

/** A count the back end may report: a non-negative integer not above 2^53 − 1. */
function isCount(value: unknown): value is number {
  return typeof value === "number" && Number.isSafeInteger(value) && value >= 0;
}

/**
 * The status bar's percentage: 100 when complete; none while idle, scanning
 * or failed, or without a total; otherwise the completed share, rounded down.
 */
export function importProgressPercent(status: ImportStatus): number | null {
  if (status.phase === "complete") return 100;
  if (status.phase === "idle" || status.phase === "scanning" || status.phase === "failed") {
    return null;
  }
  if (status.total === undefined || status.total === 0) return null;
  return Math.min(100, Math.floor((status.completed / status.total) * 100));
}

function withoutCurrentFile(status: ImportStatus): ImportStatus {
  const { currentFile: _dropped, ...rest } = status;
  return rest;
}

interface Request {
  paths: readonly string[];
  id: string;
  controller: AbortController;
  /** Resolves the promise handed out by `enqueue`. */
  settle: () => void;
}

/**
 * True when `next` only moves the counts of `previous` on (files read, tracks measured, the
 * current file): the same request in the same phase. Such a status may wait for the next frame.
 */
export function isProgressOnly(previous: ImportStatus, next: ImportStatus): boolean {
  return (
    previous.phase === next.phase &&
    previous.busy === next.busy &&
    previous.queued === next.queued &&
    previous.requestId === next.requestId &&
    previous.error === next.error &&
    previous.empty === next.empty
  );
}

export class ImportQueue {
  private waiting: Request[] = [];
  /** The running request; null when none runs or the running one was cancelled. */
  private current: Request | null = null;
  private looping = false;
  private disposed = false;
  private state: ImportStatus = IDLE_IMPORT_STATUS;

  constructor(
    private readonly run: ImportRun,
    private readonly onStatus: (status: ImportStatus) => void,
    private readonly createRequestId: () => string = newImportRequestId,
  ) {}

  get status(): ImportStatus {
    return this.state;
  }

  /** True while a request runs or waits. */
  get isBusy(): boolean {
    return this.current !== null || this.waiting.length > 0;
  }

  /**
   * Queues an import of `paths`. Resolves when this request has finished or
   * was dropped; never rejects (failures go to the status).
   */
  enqueue(paths: readonly string[]): Promise<void> {
    if (this.disposed || paths.length === 0) return Promise.resolve();
    if (!this.isBusy) this.setStatus({ ...IDLE_IMPORT_STATUS, ...this.keptError() });
    let settle!: () => void;
    const done = new Promise<void>((resolve) => (settle = resolve));
    this.waiting.push({
      paths: [...paths],
      id: "",
      controller: new AbortController(),
      settle,
    });
    this.setStatus({ ...this.state, busy: true, queued: this.queuedCount() });
    if (!this.looping) void this.loop();
    return done;
  }

  /**
   * Returns the status of a finished import to idle (keeping an earlier
   * error), so that the outcome of the last import is not read as the state
   * of what runs now. Nothing happens while a request runs or waits.
   */
  forgetFinished(): void {
    if (!this.isBusy) this.setStatus({ ...IDLE_IMPORT_STATUS, ...this.keptError() });
  }

  /** Aborts the running request, drops the waiting ones and returns the status to idle. */
  cancel(): void {
    const running = this.current;
    this.current = null;
    running?.controller.abort();
    for (const request of this.waiting.splice(0)) request.settle();
    this.setStatus({ ...IDLE_IMPORT_STATUS, ...this.keptError() });
  }

  /** Like cancel; afterwards nothing is accepted. */
  dispose(): void {
    this.cancel();
    this.disposed = true;
  }

  private keptError(): Pick<ImportStatus, "error"> {
    return this.state.error === undefined ? {} : { error: this.state.error };
  }

  /** Requests waiting behind the running one (the first waiting one runs next when none does). */
  private queuedCount(): number {
    return this.current !== null ? this.waiting.length : Math.max(0, this.waiting.length - 1);
  }

  private setStatus(status: ImportStatus): void {
    this.state = status;
    this.onStatus(status);
  }

  private async loop(): Promise<void> {
    this.looping = true;
    try {
      for (;;) {
        const request = this.waiting.shift();
        if (request === undefined) break;
        request.id = this.createRequestId();
        this.current = request;
        this.setStatus({
          ...IDLE_IMPORT_STATUS,
          ...this.keptError(),
          phase: "scanning",
          busy: true,
          queued: this.waiting.length,
          requestId: request.id,
        });
        const callbacks = this.callbacksFor(request);
        let ending: { outcome: ImportOutcome } | { failure: unknown };
        try {
          ending = { outcome: await this.run(request.paths, request.id, callbacks) };
        } catch (failure) {
          ending = { failure };
        }
        // A cancelled request no longer owns the status.
        if (this.current === request) {
          this.current = null;
          const more = this.waiting.length > 0;
          const status = withoutCurrentFile(this.state);
          if ("failure" in ending) {
            this.setStatus({
              ...status,
              phase: "failed",
              error: errorText(ending.failure),
              busy: more,
              queued: this.waiting.length,
            });
          } else {
            const { outcome } = ending;
            this.setStatus({
              ...status,
              phase: "complete",
              completed: status.total ?? status.completed,
              ready: outcome.ready,
              failed: outcome.failed,
              skipped: outcome.skipped,
              empty: outcome.empty,
              busy: more,
              queued: this.waiting.length,
            });
          }
        }
        request.settle();
      }
    } finally {
      this.looping = false;
    }
  }

  private callbacksFor(request: Request): ImportCallbacks {
    const isCurrent = () => this.current === request && !request.controller.signal.aborted;
    let analyzingReported = false;
    const settledIds = new Set<string>();
    return {
      signal: request.controller.signal,
      reading: (progress) => {
        if (!isCurrent() || typeof progress !== "object" || progress === null) return;
        const p = progress as Record<string, unknown>;
        const { completed, total } = p;
        if (p.requestId !== request.id || p.phase !== "reading") return;
        if (!isCount(completed) || !isCount(total) || completed > total) return;
        const status = this.state;
        if (status.phase === "reading") {
          if (completed < status.completed || total !== status.total) return;
        } else if (status.phase !== "scanning") {
          return;
        }
        const next: ImportStatus = {
          ...withoutCurrentFile(status),
          phase: "reading",
          completed,
          total,
        };
        if (typeof p.currentFile === "string" && p.currentFile !== "") {
          next.currentFile = p.currentFile;
        }
        this.setStatus(next);
      },
      analyzing: (count) => {
        if (!isCurrent() || analyzingReported || !isCount(count)) return;
        analyzingReported = true;
        this.setStatus({
          ...withoutCurrentFile(this.state),
          phase: "analyzing",
          completed: 0,
          total: count,
        });
      },
      settled: (trackId, ok) => {
        const status = this.state;
        if (!isCurrent() || status.phase !== "analyzing" || typeof trackId !== "string") return;
        if (settledIds.has(trackId) || status.completed >= (status.total ?? 0)) return;
        settledIds.add(trackId);
        this.setStatus({
          ...status,
          completed: settledIds.size,
          ready: status.ready + (ok ? 1 : 0),
          failed: status.failed + (ok ? 0 : 1),
          currentFile: lastPathComponent(trackId),
        });
      },
    };
  }
}
