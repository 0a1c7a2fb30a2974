import { describe, expect, it } from "vitest";
import type { ImportStatus } from "../state/appState";
import { deferred, type Deferred } from "../testing/fakes";
import {
  ImportQueue,
  importProgressPercent,
  newImportRequestId,
  type ImportCallbacks,
  type ImportOutcome,
} from "./importQueue";

interface Started {
  paths: readonly string[];
  requestId: string;
  callbacks: ImportCallbacks;
  result: Deferred<ImportOutcome>;
}

/** A queue whose run function is driven by the test, request by request. */
function harness() {
  const started: Started[] = [];
  const statuses: ImportStatus[] = [];
  let n = 0;
  const queue = new ImportQueue(
    (paths, requestId, callbacks) => {
      const result = deferred<ImportOutcome>();
      started.push({ paths, requestId, callbacks, result });
      return result.promise;
    },
    (status) => statuses.push(status),
    () => `lm-import-test-${++n}`,
  );
  return { queue, started, statuses, status: () => queue.status };
}

const OUTCOME: ImportOutcome = { ready: 2, failed: 1, skipped: 0, empty: false };

const reading = (requestId: string, completed: unknown, total: unknown, extra: object = {}) => ({
  requestId,
  phase: "reading",
  completed,
  total,
  currentFile: null,
  ...extra,
});

describe("ImportQueue progress validation", () => {
  const MAX = Number.MAX_SAFE_INTEGER;
  // Each case: what the status already shows (null: still scanning), the
  // message, and whether the message is believed.
  const cases: [string, [number, number] | null, (id: string) => unknown, boolean][] = [
    ["a first reading message", null, (id) => reading(id, 0, 12), true],
    ["a step forward", [3, 12], (id) => reading(id, 4, 12, { currentFile: "b.wav" }), true],
    ["the same counts again", [3, 12], (id) => reading(id, 3, 12), true],
    ["the largest safe count", null, (id) => reading(id, MAX, MAX), true],
    ["another request's id", null, () => reading("lm-import-other", 1, 12), false],
    ["completed above total", null, (id) => reading(id, 13, 12), false],
    ["completed going back", [5, 12], (id) => reading(id, 4, 12), false],
    ["total changing", [5, 12], (id) => reading(id, 6, 13), false],
    ["a fractional count", null, (id) => reading(id, 2.5, 12), false],
    ["a negative count", null, (id) => reading(id, -1, 12), false],
    ["a count as text", null, (id) => reading(id, "3", 12), false],
    ["total still unknown", null, (id) => reading(id, 0, null), false],
    ["a count above 2^53 - 1", null, (id) => reading(id, 1, MAX + 1), false],
    ["the scanning phase", null, (id) => ({ ...(reading(id, 0, 12) as object), phase: "scanning" }), false],
    ["not an object", null, () => "reading 1/2", false],
  ];

  it.each(cases)("%s", (_label, before, message, believed) => {
    const { queue, started, status } = harness();
    void queue.enqueue(["/m"]);
    const { requestId, callbacks } = started[0]!;
    if (before !== null) callbacks.reading(reading(requestId, before[0], before[1]));
    const previous = status();
    callbacks.reading(message(requestId));
    if (believed) {
      const m = message(requestId) as { completed: number; total: number; currentFile: string | null };
      expect(status()).toMatchObject({ phase: "reading", completed: m.completed, total: m.total });
      expect(status().currentFile).toBe(m.currentFile ?? undefined);
    } else {
      expect(status()).toBe(previous);
    }
  });

  it("is not believed once the request is cancelled, nor after analysis started", () => {
    const { queue, started, status } = harness();
    void queue.enqueue(["/m"]);
    const { requestId, callbacks } = started[0]!;
    callbacks.analyzing(3);
    callbacks.reading(reading(requestId, 1, 3));
    expect(status()).toMatchObject({ phase: "analyzing", completed: 0, total: 3 });
    queue.cancel();
    callbacks.analyzing(5);
    callbacks.settled("/m/a.wav", true);
    expect(status()).toMatchObject({ phase: "idle", busy: false, queued: 0, completed: 0 });
    expect(callbacks.signal.aborted).toBe(true);
  });
});

describe("ImportQueue analysis accounting", () => {
  it("reports analysis once and counts each track once while below the total", () => {
    const { queue, started, status } = harness();
    void queue.enqueue(["/m"]);
    const { callbacks } = started[0]!;
    callbacks.settled("/m/early.wav", true); // not analysing yet
    expect(status().phase).toBe("scanning");
    callbacks.analyzing(2);
    callbacks.analyzing(9); // only once per request
    callbacks.analyzing(-1);
    callbacks.settled("/m/a.wav", true);
    callbacks.settled("/m/a.wav", false); // same id again
    callbacks.settled("C:\\Music\\b.flac", false);
    callbacks.settled("/m/c.wav", true); // beyond the total
    expect(status()).toMatchObject({
      phase: "analyzing",
      completed: 2,
      total: 2,
      ready: 1,
      failed: 1,
      currentFile: "b.flac",
    });
  });

  it("accepts only a non-negative integer count", () => {
    const { queue, started, status } = harness();
    void queue.enqueue(["/m"]);
    started[0]!.callbacks.analyzing(1.5);
    expect(status().phase).toBe("scanning");
    started[0]!.callbacks.analyzing(0);
    expect(status()).toMatchObject({ phase: "analyzing", total: 0 });
  });
});

describe("ImportQueue requests", () => {
  it("runs requests one at a time in order, with fresh ids, queued counts and outcomes", async () => {
    const { queue, started, status } = harness();
    const first = queue.enqueue(["/a"]);
    const second = queue.enqueue(["/b"]);
    const third = queue.enqueue(["/c"]);
    expect(started.map((s) => s.paths)).toEqual([["/a"]]);
    expect(status()).toMatchObject({
      phase: "scanning",
      busy: true,
      queued: 2,
      requestId: "lm-import-test-1",
    });

    started[0]!.callbacks.reading(reading("lm-import-test-1", 3, 3, { currentFile: "x.wav" }));
    started[0]!.result.resolve(OUTCOME);
    await first;
    expect(started.map((s) => s.requestId)).toEqual(["lm-import-test-1", "lm-import-test-2"]);
    // The second request took over: its own counters start at zero.
    expect(status()).toMatchObject({ phase: "scanning", queued: 1, ready: 0, busy: true });

    started[1]!.result.reject(new Error("discover_files_stream failed: Disk gone"));
    await second;
    expect(status()).toMatchObject({ phase: "scanning", error: "discover_files_stream failed: Disk gone" });

    started[2]!.callbacks.reading(reading("lm-import-test-3", 0, 0));
    started[2]!.result.resolve({ ready: 0, failed: 0, skipped: 0, empty: true });
    await third;
    // The error of the failed request stays until another failure replaces it.
    expect(status()).toMatchObject({
      phase: "complete",
      completed: 0,
      total: 0,
      empty: true,
      busy: false,
      queued: 0,
      error: "discover_files_stream failed: Disk gone",
    });
    expect(queue.isBusy).toBe(false);
  });

  it("ends a request with the outcome's counters and completed = total", async () => {
    const { queue, started, status } = harness();
    const done = queue.enqueue(["/a"]);
    const { requestId, callbacks } = started[0]!;
    callbacks.reading(reading(requestId, 3, 3, { currentFile: "c.wav" }));
    callbacks.analyzing(3);
    callbacks.settled("/a/x.wav", true);
    started[0]!.result.resolve(OUTCOME);
    await done;
    expect(status()).toEqual({
      phase: "complete",
      completed: 3,
      total: 3,
      queued: 0,
      busy: false,
      ready: 2,
      failed: 1,
      skipped: 0,
      empty: false,
      requestId,
    });
    expect(importProgressPercent(status())).toBe(100);
  });

  it("cancel aborts the running request, settles the waiting ones and keeps the status idle", async () => {
    const { queue, started, status } = harness();
    const running = queue.enqueue(["/a"]);
    const waiting = queue.enqueue(["/b"]);
    let waitingSettled = false;
    void waiting.then(() => (waitingSettled = true));
    queue.cancel();
    await Promise.resolve();
    expect(waitingSettled).toBe(true);
    expect(started[0]!.callbacks.signal.aborted).toBe(true);
    expect(status()).toMatchObject({ phase: "idle", busy: false, queued: 0 });
    expect(queue.isBusy).toBe(false);

    // The aborted run ends later; its outcome does not touch the status.
    started[0]!.result.resolve(OUTCOME);
    await running;
    expect(status()).toMatchObject({ phase: "idle", ready: 0 });
    expect(started).toHaveLength(1);
  });

  it("runs a request queued while a cancelled one unwinds, after it", async () => {
    const { queue, started, status } = harness();
    void queue.enqueue(["/a"]);
    queue.cancel();
    const next = queue.enqueue(["/b"]);
    expect(status()).toMatchObject({ busy: true, queued: 0 });
    expect(started).toHaveLength(1);
    started[0]!.result.resolve(OUTCOME);
    await Promise.resolve();
    await Promise.resolve();
    expect(started.map((s) => s.paths)).toEqual([["/a"], ["/b"]]);
    started[1]!.result.resolve(OUTCOME);
    await next;
    expect(status()).toMatchObject({ phase: "complete", ready: 2 });
  });

  it("ignores empty requests, and everything after dispose", async () => {
    const { queue, started, statuses } = harness();
    await queue.enqueue([]);
    expect(started).toHaveLength(0);
    expect(statuses).toHaveLength(0);
    queue.dispose();
    await queue.enqueue(["/a"]);
    expect(started).toHaveLength(0);
    expect(queue.isBusy).toBe(false);
  });

  it("makes request ids from random UUIDs", () => {
    const ids = new Set([newImportRequestId(), newImportRequestId(), newImportRequestId()]);
    expect(ids.size).toBe(3);
    for (const id of ids) {
      expect(id).toMatch(/^lm-import-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    }
  });
});

describe("import progress percentage", () => {
  const base: ImportStatus = {
    phase: "reading",
    completed: 0,
    queued: 0,
    busy: true,
    ready: 0,
    failed: 0,
    skipped: 0,
    empty: false,
  };
  it.each([
    ["complete", { phase: "complete", completed: 0, total: 0 }, 100],
    ["idle", { phase: "idle", completed: 1, total: 2 }, null],
    ["scanning", { phase: "scanning", completed: 1, total: 2 }, null],
    ["failed", { phase: "failed", completed: 1, total: 2 }, null],
    ["no total", { phase: "reading", completed: 1 }, null],
    ["zero total", { phase: "analyzing", completed: 0, total: 0 }, null],
    ["rounded down", { phase: "reading", completed: 2, total: 3 }, 66],
    ["at most 100", { phase: "analyzing", completed: 5, total: 4 }, 100],
  ] as const)("%s", (_label, status, percent) => {
    expect(importProgressPercent({ ...base, ...status } as ImportStatus)).toBe(percent);
  });
});
