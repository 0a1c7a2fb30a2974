import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cancelProcessing, startProcessing } from "../../app/libraryActions";
import type { LibraryTrack } from "../../client/types";
import type { CommandArgs } from "../../client/transport";
import { STORAGE_KEYS } from "../../storage/preferences";
import {
  analysisOf,
  driverContext,
  planFromArgs,
  settle,
  verificationOf,
  type DriverTestContext,
} from "../../testing/libraryBackend";
import { sourceFile, track } from "../../testing/records";
import { AppContextValue } from "../appContext";
import { LibraryScreen } from "../screens/LibraryScreen";

let root: HTMLElement;
let ctx: DriverTestContext | undefined;

beforeEach(() => {
  root = document.createElement("div");
  document.body.appendChild(root);
});

afterEach(() => {
  act(() => render(null, root));
  root.remove();
  ctx?.dispose();
  ctx = undefined;
});

const byTestId = (id: string) => root.querySelector<HTMLElement>(`[data-testid="${id}"]`);
const click = (element: Element | null) =>
  act(() => {
    element!.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true }));
  });

/** Source DJ loudness → output DJ loudness per track; null: its processing fails. */
const BATCH: [string, number, number | null][] = [
  ["/m/quiet.wav", -14.2, -9.1],
  ["/m/loud.wav", -6.8, -8.9],
  ["/m/mid.wav", -10.4, -9.0],
  ["/m/broken.wav", -20.0, null],
];

function ready(path: string, djLufs: number): LibraryTrack {
  const plan = planFromArgs({
    sourceFile: sourceFile(path),
    targetLufs: -9,
    ceilingDbtp: -1,
    mode: "PreserveDynamics",
    destinationDir: "/out",
  });
  return track(path, {
    analysis: analysisOf(path, { representativeDjLufs: djLufs }),
    plan,
    planRevision: 1,
    stage: "Ready",
  });
}

async function mountAfterBatch(): Promise<DriverTestContext> {
  ctx = driverContext({
    stored: { [STORAGE_KEYS.destinationDir]: "/out" },
    state: { tracks: BATCH.map(([path, before]) => ready(path, before)), targetLufs: -9 },
    handlers: {
      pick_file_dialog: () => "/home/dj/Reports/night.csv",
      save_text_file: () => null,
      open_folder_in_explorer: () => null,
    },
  });
  ctx.fake.process.respond = (args: CommandArgs) => {
    const [, , after] = BATCH.find(([path]) => path === args.sourcePath)!;
    if (after === null) throw "Decoder error: invalid data";
    return { ...verificationOf("Passed", String(args.sourcePath)), outputRepresentativeDjLufs: after, targetDifferenceDb: after + 9 };
  };
  act(() =>
    render(
      <AppContextValue.Provider value={ctx!}>
        <LibraryScreen />
      </AppContextValue.Provider>,
      root,
    ),
  );
  await settle(ctx);
  await act(async () => {
    await startProcessing(ctx!);
  });
  await settle(ctx);
  return ctx;
}

const counts = () =>
  Object.fromEntries(
    [...root.querySelectorAll<HTMLElement>('[data-testid="batch-results-count"]')].map((li) => [li.dataset.category, li.textContent]),
  );

describe("the batch results panel", () => {
  it("appears when the batch ends with its counts and the spread before and after", async () => {
    await mountAfterBatch();
    expect(byTestId("batch-results-title")?.textContent).toBe("Last batch · 4 tracks");
    expect(counts()).toEqual({
      verified: "3 Verified",
      withNotes: "0 Verified, with notes",
      missedTarget: "0 Missed target",
      failed: "1 Failed",
      cancelled: "0 Cancelled",
    });
    // The failed track's source is not compared: it has no output.
    expect(byTestId("batch-results-before")?.textContent).toBe("Before: -14.2 to -6.8 LUFS (spread 7.4 LU)");
    expect(byTestId("batch-results-after")?.textContent).toBe("After: -9.1 to -8.9 LUFS (spread 0.2 LU)");
    const strip = byTestId("batch-results-strip")!;
    expect(strip.getAttribute("role")).toBe("img");
    expect(strip.getAttribute("aria-label")).toBe(
      "DJ loudness of each track before and after: Before: -14.2 to -6.8 LUFS (spread 7.4 LU) · " +
        "After: -9.1 to -8.9 LUFS (spread 0.2 LU) · Target -9.0 LUFS",
    );
    // Before the marks spread over the axis; after they stand together at the target.
    const marks = [...root.querySelectorAll<SVGElement>('[data-testid="batch-results-mark"]')];
    expect(marks).toHaveLength(3);
    const before = marks.map((m) => Number(m.dataset.beforeX));
    const after = marks.map((m) => Number(m.dataset.afterX));
    const target = Number(byTestId("batch-results-target")!.dataset.x);
    expect(Math.max(...before) - Math.min(...before)).toBeGreaterThan(20 * (Math.max(...after) - Math.min(...after)));
    for (const x of after) expect(Math.abs(x - target)).toBeLessThan(5);
  });

  it("opens the folder, exports through the save dialog and is dismissed until the status bar brings it back", async () => {
    const c = await mountAfterBatch();
    click(byTestId("batch-results-open-folder"));
    await vi.waitFor(() => expect(c.fake.backend.callsOf("open_folder_in_explorer")).toEqual([{ folderPath: "/out", createIfMissing: true }]));

    click(byTestId("batch-results-export"));
    await vi.waitFor(() => expect(c.store.get().notice?.text).toBe("Saved night.csv to /home/dj/Reports"));
    expect(c.fake.backend.callsOf("pick_file_dialog")[0]).toMatchObject({ title: "Export CSV Audit", save: true, initialDir: "/out" });
    expect(c.fake.backend.callsOf("save_text_file")[0]?.path).toBe("/home/dj/Reports/night.csv");

    click(byTestId("batch-results-dismiss"));
    expect(byTestId("batch-results")).toBeNull();
    const link = byTestId("import-status-detail")!;
    expect(link.tagName).toBe("BUTTON");
    expect(link.textContent).toBe("Last batch: 4 tracks");
    click(link);
    expect(byTestId("batch-results")).not.toBeNull();
    // While shown, the line is text again.
    expect(byTestId("import-status-detail")!.tagName).toBe("SPAN");
  });

  it("counts a cancelled batch: what was done, what was cancelled", async () => {
    ctx = driverContext({
      stored: { [STORAGE_KEYS.destinationDir]: "/out" },
      state: { tracks: BATCH.map(([path, before]) => ready(path, before)), targetLufs: -9, workerCount: 1 },
    });
    const c = ctx;
    act(() =>
      render(
        <AppContextValue.Provider value={c}>
          <LibraryScreen />
        </AppContextValue.Provider>,
        root,
      ),
    );
    await settle(c);
    c.fake.process.hold = true;
    let batch: Promise<unknown> = Promise.resolve();
    act(() => {
      batch = startProcessing(c);
    });
    await vi.waitFor(() => expect(c.fake.process.held).toHaveLength(1));
    c.fake.process.held[0]!.answer();
    await vi.waitFor(() => expect(c.fake.process.held).toHaveLength(1));
    act(() => cancelProcessing(c));
    c.fake.process.held[0]!.fail("Processor error: Processing cancelled");
    await act(async () => {
      await batch;
    });
    await settle(c);
    expect(counts()).toMatchObject({ verified: "1 Verified", failed: "0 Failed", cancelled: "3 Cancelled" });
    expect(byTestId("batch-results-after")?.textContent).toBe("After: -9.3 LUFS");
  });

  it("keeps what the batch did when the rows are planned again, and gives way to the next batch", async () => {
    const c = await mountAfterBatch();
    // A new target makes the outputs outdated: the rows are ready again, the panel still tells the batch.
    act(() => c.store.set({ tracks: c.store.get().tracks.map((t) => ({ ...t, stage: "Ready" as const })) }));
    expect(counts().verified).toBe("3 Verified");
    expect(byTestId("batch-results-after")?.textContent).toBe("After: -9.1 to -8.9 LUFS (spread 0.2 LU)");

    c.fake.process.hold = true;
    let next: Promise<unknown> = Promise.resolve();
    act(() => {
      next = startProcessing(c);
    });
    expect(byTestId("batch-results")).toBeNull();
    await vi.waitFor(() => expect(c.fake.process.held.length).toBeGreaterThan(0));
    c.fake.process.hold = false;
    await act(async () => {
      while (c.fake.process.held.length > 0) {
        c.fake.process.answerAll();
        await settle(c);
      }
      await next;
    });
    await settle(c);
    expect(byTestId("batch-results")).not.toBeNull();

    // An emptied library has no batch to tell of.
    act(() => c.store.set({ tracks: [] }));
    expect(byTestId("batch-results")).toBeNull();
    expect(byTestId("import-status-detail")!.tagName).toBe("SPAN");
  });
});
