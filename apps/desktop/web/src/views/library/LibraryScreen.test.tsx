import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { LibraryTrack } from "../../client/types";
import { IDLE_IMPORT_STATUS } from "../../state/appState";
import { testContext, type TestContext } from "../../testing/fakes";
import { AppContextValue } from "../appContext";
import { LibraryScreen } from "../screens/LibraryScreen";
import { analysis, libraryTrack, plan, verification } from "./testTracks";
import { OVERSCAN_ROWS } from "./TrackTable";

let root: HTMLElement;
let ctx: TestContext | undefined;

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

function mount(tracks: readonly LibraryTrack[], handlers: Parameters<typeof testContext>[0] = {}): TestContext {
  ctx = testContext(handlers);
  ctx.store.set({ tracks, targetLufs: -12, destinationDir: "/home/dj/Out" });
  act(() =>
    render(
      <AppContextValue.Provider value={ctx!}>
        <LibraryScreen />
      </AppContextValue.Provider>,
      root,
    ),
  );
  return ctx;
}

const $ = (selector: string) => root.querySelector<HTMLElement>(selector);
const $$ = (selector: string) => [...root.querySelectorAll<HTMLElement>(selector)];
const byTestId = (id: string) => $(`[data-testid="${id}"]`);
const row = (id: string) => $(`[data-testid="track-row"][data-track-id="${id}"]`)!;
const cellText = (id: string, column: string) => row(id).querySelector(`[data-col="${column}"]`)?.textContent ?? null;
const cellValue = (id: string, column: string) => row(id).querySelector<HTMLElement>(`[data-col="${column}"] span`);
const click = (element: Element | null, init: MouseEventInit = {}) =>
  act(() => {
    element!.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, ...init }));
  });
const key = (element: Element, keyName: string) =>
  act(() => {
    element.dispatchEvent(new KeyboardEvent("keydown", { key: keyName, bubbles: true, cancelable: true }));
  });

const measured = analysis({
  integratedLufs: -14.2,
  representativeDjLufs: -11.6,
  samplePeakDbfs: 0,
  truePeakDbtp: 0.78,
});

const output = {
  passId: "job_1:/m/done.wav",
  path: "/home/dj/Out/done.wav",
  fingerprint: "b".repeat(64),
  sourceFingerprint: "a".repeat(64),
  targetLufs: -14,
  ceilingDbtp: -1,
  mode: "PreserveDynamics" as const,
};

/** One track in every stage, in import order. */
function everyStage(): LibraryTrack[] {
  return [
    libraryTrack("/m/queued.wav", "Queued"),
    libraryTrack("/m/measuring.wav", "Analyzing", { importStep: "analysis" }),
    libraryTrack("/m/planning.wav", "Analyzing", { importStep: "planning", analysis: measured }),
    libraryTrack("/m/ready.wav", "Ready", {
      title: "Night Drive",
      artist: "Kay",
      analysis: measured,
      plan: plan({ appliedGainDb: 1.2, shortfallDb: 0.06 }),
      planRevision: 1,
    }),
    libraryTrack("/m/capped.wav", "Ready", {
      artist: "Unknown Artist",
      analysis: analysis({ truePeakDbtp: -1.5 }),
      plan: plan({ appliedGainDb: -3.4, shortfallDb: 0.05 }),
      selected: false,
    }),
    libraryTrack("/m/staging.wav", "Processing", { analysis: measured, plan: plan() }),
    libraryTrack("/m/done.wav", "Completed", {
      analysis: measured,
      plan: plan(),
      verification: verification(),
      completedOutput: output,
    }),
    libraryTrack("/m/warned.wav", "CompletedWithWarnings", {
      analysis: measured,
      plan: plan(),
      verification: verification({ verificationStatus: "PassedWithWarnings" }),
      completedOutput: { ...output, targetLufs: -12 },
    }),
    libraryTrack("/m/broken.wav", "Failed", { error: "Unsupported format or codec: dsd", selected: false }),
    libraryTrack("/m/stopped.wav", "Cancelled", { error: "Analysis cancelled by user" }),
  ];
}

describe("Library screen: track table", () => {
  it("tells tracks tagged alike apart by their folder under the root and their file", () => {
    const alike = { title: "Title battle-epic (v4)", artist: "DJ Tau" };
    const c = mount([
      libraryTrack("/home/dj/Music/Techno/Peak/battle-epic_v4.wav", "Ready", alike),
      libraryTrack("/home/dj/Music/House/battle-epic (v4) [edit].flac", "Ready", alike),
      libraryTrack("/media/usb/Promos/battle-epic.mp3", "Ready", alike),
    ]);
    act(() => c.store.set({ musicRoots: ["/home/dj/Music"] }));
    const folder = (id: string) => row(id).querySelector<HTMLElement>('[data-col="folder"] span')!;
    expect(folder("/home/dj/Music/Techno/Peak/battle-epic_v4.wav").textContent).toBe("Techno/Peak");
    expect(folder("/home/dj/Music/Techno/Peak/battle-epic_v4.wav").title).toBe("/home/dj/Music/Techno/Peak");
    expect(folder("/media/usb/Promos/battle-epic.mp3").textContent).toBe("Promos");
    expect(cellText("/home/dj/Music/House/battle-epic (v4) [edit].flac", "file")).toBe("battle-epic (v4) [edit].flac");
    expect(row("/media/usb/Promos/battle-epic.mp3").querySelector(".track-cell")?.getAttribute("title")).toBe(
      "Title battle-epic (v4) • DJ Tau\nbattle-epic.mp3",
    );
    // The folder column follows the saved roots.
    act(() => c.store.set({ musicRoots: [] }));
    expect(folder("/home/dj/Music/Techno/Peak/battle-epic_v4.wav").textContent).toBe("Peak");
  });

  it("shows every stage with its cells", () => {
    mount(everyStage());
    const table = byTestId("track-table")!;
    expect(table).not.toBeNull();
    const rows = $$('[data-testid="track-row"]');
    expect(rows.map((r) => r.dataset.stage)).toEqual([
      "Queued",
      "Analyzing",
      "Analyzing",
      "Ready",
      "Ready",
      "Processing",
      "Completed",
      "CompletedWithWarnings",
      "Failed",
      "Cancelled",
    ]);
    expect($$('[role="columnheader"]').map((h) => h.textContent)).toEqual([
      "",
      "Track / Artist",
      "Folder",
      "File",
      "Format",
      "Duration",
      "Integrated",
      "DJ loudness",
      "Sample Peak",
      "Source True Peak",
      "Gain Plan",
      "BPM",
      "Key",
      "Status",
    ]);

    // Measurements and the plan.
    const nameText = (id: string, part: string) => row(id).querySelector(`.track-cell__${part}`)?.textContent ?? null;
    expect(nameText("/m/ready.wav", "title")).toBe("Night Drive");
    expect(nameText("/m/ready.wav", "artist")).toBe("Kay");
    expect(row("/m/ready.wav").querySelector('[data-col="track"] .track-cell')?.getAttribute("title")).toBe(
      "Night Drive • Kay\nready.wav",
    );
    expect(nameText("/m/capped.wav", "title")).toBe("capped.wav");
    expect(nameText("/m/capped.wav", "artist")).toBeNull();
    // Outside the desktop shell no artwork is asked for: the placeholder shows the initials.
    expect(row("/m/ready.wav").querySelector(".artwork__initials")?.textContent).toBe("ND");
    expect(row("/m/ready.wav").querySelector(".artwork__placeholder")?.getAttribute("aria-label")).toBe(
      "No embedded cover available",
    );
    expect(cellText("/m/ready.wav", "format")).toBe("WAV • 44.1k");
    expect(cellText("/m/ready.wav", "duration")).toBe("0:03");
    expect(cellText("/m/ready.wav", "integrated")).toBe("-14.20 LUFS");
    expect(cellText("/m/ready.wav", "dj")).toBe("-11.60 LUFS");
    expect(cellValue("/m/ready.wav", "dj")?.className).toBe("value--accent");
    expect(cellText("/m/ready.wav", "samplePeak")).toBe("0.00 dBFS");
    expect(cellText("/m/ready.wav", "truePeak")).toBe("+0.78 dBTP");
    expect(cellValue("/m/ready.wav", "truePeak")?.className).toBe("value--over");
    expect(cellValue("/m/capped.wav", "truePeak")?.className ?? "").toBe("");
    expect(cellText("/m/queued.wav", "dj")).toBe("— LUFS");
    expect(cellValue("/m/queued.wav", "dj")?.className ?? "").toBe("");

    // Gain: green at or above 0, amber below; the chip only above 0.05 dB.
    expect(cellText("/m/ready.wav", "gain")).toBe("+1.20 dB0.1 dB short");
    expect(row("/m/ready.wav").querySelector('[data-col="gain"] .value--green')).not.toBeNull();
    const chip = row("/m/ready.wav").querySelector('[data-testid="shortfall-chip"]');
    expect(chip?.getAttribute("title")).toBe("Capped by true-peak ceiling: 0.1 dB shortfall");
    expect(cellText("/m/capped.wav", "gain")).toBe("-3.40 dB");
    expect(row("/m/capped.wav").querySelector('[data-col="gain"] .value--amber')).not.toBeNull();
    expect(cellText("/m/queued.wav", "gain")).toBe("—");

    // Status cells.
    const status = (id: string) => row(id).querySelector('[data-testid="status-label"]')!;
    expect(status("/m/queued.wav").textContent).toBe("Queued");
    expect(status("/m/measuring.wav").textContent).toBe("Measuring");
    expect(status("/m/planning.wav").textContent).toBe("Planning");
    expect(status("/m/ready.wav").querySelector('[title="Ready to process"]')).not.toBeNull();
    expect(status("/m/staging.wav").textContent).toBe("Staging");
    expect(status("/m/staging.wav").querySelector(".spinner")).not.toBeNull();
    expect(status("/m/done.wav").textContent).toBe("VerifiedOutput: -14.0 LUFS");
    expect(status("/m/done.wav").querySelector('[data-testid="output-target-badge"]')?.getAttribute("title")).toBe(
      "Output converted at -14.0 LUFS (Current target: -12.0 LUFS)",
    );
    expect(status("/m/warned.wav").textContent).toBe("Verified");
    expect(status("/m/broken.wav").textContent).toBe("Failed⚠ Error");
    expect(status("/m/stopped.wav").textContent).toBe("Cancelled");
    expect(row("/m/ready.wav").querySelector('[data-testid="remove-track"]')?.getAttribute("title")).toBe(
      "Remove track from library",
    );

    // The Process button counts the checked tracks when some but not all are.
    expect(byTestId("process-button")?.textContent).toBe("Process (8)");
  });

  it("words each verdict in its status cell, with the word and its reason in the tooltip", () => {
    // The constant-gain AIFF that missed its own plan; a kept output whose tags check failed
    // on its run; an output over the ceiling, never written.
    const missed = verification({
      outputRepresentativeDjLufs: -12.99,
      targetDifferenceDb: -3.99,
      targetDeviationCompliant: "Failed",
      verificationStatus: "PassedWithWarnings",
      warnings: ["Output loudness deviation of -3.99 dB from target -9.0 LUFS"],
    });
    mount([
      libraryTrack("/m/missed.aiff", "CompletedWithWarnings", {
        plan: plan({ targetLufs: -9, shortfallDb: 3.19 }),
        verification: missed,
      }),
      libraryTrack("/m/kept.wav", "UpToDate", {
        plan: plan(),
        verification: verification({
          metadataPreservation: "Failed",
          warnings: ["Tag missing from the output: TKEY"],
        }),
      }),
      libraryTrack("/m/kept-fine.wav", "UpToDate", { plan: plan(), verification: verification() }),
      libraryTrack("/m/over.wav", "Failed", {
        plan: plan(),
        error: "Output verification failed: Output true-peak -0.67 dBTP exceeded permitted ceiling -1.00 dBTP",
      }),
    ]);
    const word = (id: string) => {
      const element = row(id).querySelector<HTMLElement>('[data-testid="verdict-word"]');
      return element === null ? null : [element.textContent, element.title];
    };
    expect(word("/m/missed.aiff")).toEqual([
      "Missed target",
      "Missed target: Missed its plan by 0.8 dB (DJ loudness -13.0, planned -12.2)",
    ]);
    expect(word("/m/kept.wav")).toEqual(["Failed", "Failed: Tags differ: 1 missing (TKEY)"]);
    expect(word("/m/kept-fine.wav")).toBeNull();
    expect(row("/m/kept-fine.wav").querySelector('[data-testid="up-to-date-badge"]')?.textContent).toBe("Up to date");
    expect(word("/m/over.wav")).toEqual([
      "Failed",
      "Failed: Over the ceiling by 0.33 dB (true peak -0.67, ceiling -1.0)",
    ]);
  });

  it("opens the error tooltip on click and closes it with Escape or a scroll", () => {
    mount(everyStage());
    const button = row("/m/broken.wav").querySelector('[data-testid="error-button"]')!;
    click(button);
    expect(byTestId("error-tooltip")?.textContent).toBe("Unsupported format or codec: dsd");
    expect(button.getAttribute("aria-expanded")).toBe("true");
    // The click on the button does not select the row.
    expect(ctx!.store.get().selectedTrackId).toBeNull();
    act(() => {
      document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    });
    expect(byTestId("error-tooltip")).toBeNull();

    click(button);
    expect(byTestId("error-tooltip")).not.toBeNull();
    act(() => {
      byTestId("track-table")!.dispatchEvent(new Event("scroll"));
    });
    expect(byTestId("error-tooltip")).toBeNull();

    // Without an error text the tooltip points to the Audit screen.
    act(() => ctx!.store.set({ tracks: [libraryTrack("/m/x.wav", "Failed")] }));
    click(row("/m/x.wav").querySelector('[data-testid="error-button"]'));
    expect(byTestId("error-tooltip")?.textContent).toBe("Processing failed — open Audit for details");
  });

  it("keeps the error tooltip on its row and closes it when a batch starts or the error goes", () => {
    mount(everyStage());
    const broken = () => row("/m/broken.wav").querySelector<HTMLElement>('[data-testid="error-button"]')!;
    const tooltipAt = () => {
      const style = byTestId("error-tooltip")?.style;
      return style === undefined ? null : [style.top, style.left];
    };
    const placeButton = (top: number) => {
      broken().getBoundingClientRect = () => new DOMRect(600, top, 80, 24);
    };
    placeButton(100);
    click(broken());
    expect(tooltipAt()).toEqual(["130px", "360px"]);

    // The rows move (a track above is removed): the tooltip follows its button.
    placeButton(48);
    act(() => ctx!.store.set((s) => ({ tracks: s.tracks.filter((t) => t.id !== "/m/queued.wav") })));
    expect(tooltipAt()).toEqual(["78px", "360px"]);

    // A batch starts: the tooltip closes.
    act(() => ctx!.store.set({ processing: true }));
    expect(tooltipAt()).toBeNull();
    act(() => ctx!.store.set({ processing: false }));

    // The track is retried: its error is gone, and the tooltip does not come back with the next one.
    click(broken());
    expect(tooltipAt()).not.toBeNull();
    const restage = (stage: LibraryTrack["stage"]) =>
      act(() =>
        ctx!.store.set((s) => ({
          tracks: s.tracks.map((t) => (t.id === "/m/broken.wav" ? { ...t, stage } : t)),
        })),
      );
    restage("Processing");
    expect(tooltipAt()).toBeNull();
    restage("Failed");
    expect(tooltipAt()).toBeNull();
  });

  it("searches, filters, sorts and resets", () => {
    mount(everyStage());
    const ids = () => $$('[data-testid="track-row"]').map((r) => r.dataset.trackId);
    const search = byTestId("track-search") as HTMLInputElement;
    expect(search.placeholder).toBe("Filter tracks, artists, format...");
    act(() => {
      search.value = "KAY";
      search.dispatchEvent(new Event("input", { bubbles: true }));
    });
    expect(ids()).toEqual(["/m/ready.wav"]);
    expect(byTestId("track-count")?.textContent).toBe("1 / 10");

    act(() => {
      search.value = "";
      search.dispatchEvent(new Event("input", { bubbles: true }));
    });
    click(byTestId("status-filter-failed"));
    expect(ids()).toEqual(["/m/broken.wav", "/m/stopped.wav"]);
    expect(byTestId("status-filter-failed")?.getAttribute("aria-pressed")).toBe("true");

    click(byTestId("status-filter-shortfall"));
    expect(ids()).toEqual(["/m/ready.wav"]);

    // Sorting shows the direction toggle; import order hides it.
    click(byTestId("status-filter-all"));
    expect(byTestId("sort-direction")).toBeNull();
    const sort = byTestId("sort-select") as HTMLSelectElement;
    expect([...sort.options].map((o) => o.textContent)).toEqual([
      "Sort: Import Order",
      "Sort: Track Name",
      "Sort: Folder",
      "Sort: File Name",
      "Sort: DJ loudness",
      "Sort: True Peak",
      "Sort: Gain Plan",
      "Sort: BPM",
      "Sort: Key",
      "Sort: Status",
    ]);
    act(() => {
      sort.value = "truePeak";
      sort.dispatchEvent(new Event("change", { bubbles: true }));
    });
    expect(byTestId("sort-direction")?.textContent).toBe("Asc");
    // Tracks without analysis count as -999 and come first.
    expect(ids().slice(0, 5)).toEqual(["/m/queued.wav", "/m/measuring.wav", "/m/broken.wav", "/m/stopped.wav", "/m/capped.wav"]);
    click(byTestId("sort-direction"));
    expect(byTestId("sort-direction")?.textContent).toBe("Desc");
    expect(ids().slice(-2)).toEqual(["/m/broken.wav", "/m/stopped.wav"]);

    act(() => {
      search.value = "nothing like this";
      search.dispatchEvent(new Event("input", { bubbles: true }));
    });
    expect(byTestId("no-match")?.textContent).toContain("No tracks match the active search or status filter.");
    click(byTestId("reset-filters"));
    expect(ids()).toEqual(everyStage().map((t) => t.id));
    expect(search.value).toBe("");
    expect(byTestId("sort-direction")).toBeNull();
  });

  it("selects with click and arrows, toggles with Space and checks ranges with Shift", () => {
    const tracks = Array.from({ length: 6 }, (_, i) => libraryTrack(`/m/${i}.wav`, "Ready", { selected: true }));
    mount(tracks);
    const state = () => ctx!.store.get();
    const checked = () => state().tracks.map((t) => t.selected);

    click(row("/m/1.wav"));
    expect(state().selectedTrackId).toBe("/m/1.wav");
    expect(state().waveformTrackId).toBe("/m/1.wav");
    expect(row("/m/1.wav").getAttribute("aria-selected")).toBe("true");
    expect(byTestId("track-inspector-slot")?.dataset.trackId).toBe("/m/1.wav");

    key(row("/m/1.wav"), "ArrowDown");
    expect(state().selectedTrackId).toBe("/m/2.wav");
    expect(document.activeElement).toBe(row("/m/2.wav"));
    key(row("/m/2.wav"), "ArrowUp");
    key(row("/m/1.wav"), "ArrowUp");
    key(row("/m/0.wav"), "ArrowUp");
    expect(state().selectedTrackId).toBe("/m/0.wav");

    key(row("/m/0.wav"), " ");
    expect(checked()).toEqual([false, true, true, true, true, true]);

    // Click 1 (unchecks it), then Shift+click 4 (checked → the range unchecks).
    const box = (i: number) => row(`/m/${i}.wav`).querySelector<HTMLInputElement>('input[type="checkbox"]')!;
    click(box(1));
    expect(checked()).toEqual([false, false, true, true, true, true]);
    click(box(4), { shiftKey: true });
    expect(checked()).toEqual([false, false, false, false, false, true]);
    expect(box(3).checked).toBe(false);
    // A checkbox click does not select the row.
    expect(state().selectedTrackId).toBe("/m/0.wav");

    // Select-all checks all unless all are checked.
    const all = byTestId("select-all") as HTMLInputElement;
    click(all);
    expect(checked()).toEqual([true, true, true, true, true, true]);
    click(all);
    expect(checked()).toEqual([false, false, false, false, false, false]);
    // With nothing checked nothing would be processed: the button says so and why.
    const process = byTestId("process-button") as HTMLButtonElement;
    expect(process.textContent).toBe("Nothing to process");
    expect(process.disabled).toBe(true);
    expect(process.title).toBe("No track is checked");
  });

  it("draws a table that replaces the drop zone in the tasks after the tracks came, rows after its frame", async () => {
    const c = mount([]);
    const dropped = Array.from({ length: 200 }, (_, i) =>
      libraryTrack(`/m/dropped-${String(i).padStart(3, "0")}.wav`, "Analyzing"),
    );
    const nextTask = () => act(async () => new Promise<void>((resolve) => setTimeout(resolve, 0)));
    const rendered = () => $$('[data-testid="track-row"]').map((r) => r.dataset.trackId!);
    // Twice: a library emptied and filled again appears the same way.
    for (let round = 0; round < 2; round += 1) {
      act(() => c.store.set({ tracks: dropped }));
      // The task that adopted the tracks draws nothing of the table.
      expect(byTestId("drop-zone")).not.toBeNull();
      expect(byTestId("track-table")).toBeNull();
      await nextTask();
      expect(byTestId("drop-zone")).toBeNull();
      expect(byTestId("track-count")?.textContent).toBe("200 / 200");
      expect(rendered()).toEqual([]);
      await nextTask();
      const firstHalf = rendered();
      expect(firstHalf.length).toBeGreaterThan(0);
      expect(firstHalf[0]).toBe("/m/dropped-000.wav");
      await nextTask();
      const inView = rendered();
      expect(inView.slice(0, firstHalf.length)).toEqual(firstHalf);
      expect(inView.length - firstHalf.length).toBeGreaterThanOrEqual(firstHalf.length - 1);
      expect(inView.length - firstHalf.length).toBeLessThanOrEqual(firstHalf.length);
      await nextTask();
      expect(rendered()).toHaveLength(inView.length + OVERSCAN_ROWS);
      act(() => c.store.set({ tracks: [] }));
      expect(byTestId("drop-zone")).not.toBeNull();
    }
  });

  it("renders only the rows in view of 5,000 tracks and follows the scroll", () => {
    const tracks = Array.from({ length: 5000 }, (_, i) =>
      libraryTrack(`/m/track-${String(i).padStart(4, "0")}.wav`, "Ready"),
    );
    mount(tracks);
    const rendered = () => $$('[data-testid="track-row"]').map((r) => r.dataset.trackId!);
    expect(rendered().length).toBeGreaterThan(0);
    expect(rendered().length).toBeLessThan(60);
    expect(rendered()[0]).toBe("/m/track-0000.wav");
    expect(byTestId("track-count")?.textContent).toBe("5000 / 5000");
    expect(byTestId("track-table")?.getAttribute("aria-rowcount")).toBe("5001");

    const scroller = byTestId("track-table")!;
    // The row height follows the window's height (compact rows in short windows).
    const rowHeight = parseFloat(root.querySelector<HTMLElement>(".track-table")!.style.getPropertyValue("--row-height"));
    expect([36, 52]).toContain(rowHeight);
    act(() => {
      scroller.scrollTop = rowHeight * 3000;
      scroller.dispatchEvent(new Event("scroll"));
    });
    const ids = rendered();
    expect(ids.length).toBeLessThan(60);
    expect(ids).toContain("/m/track-3000.wav");
    expect(ids).not.toContain("/m/track-0000.wav");
    expect(row("/m/track-3000.wav").getAttribute("aria-rowindex")).toBe("3002");
  });

  it("hides the explorer, inspector, six columns and two deck cards in Simple mode", () => {
    mount(everyStage());
    click(row("/m/ready.wav"));
    expect(byTestId("music-explorer")).not.toBeNull();
    expect(byTestId("track-inspector-slot")).not.toBeNull();
    expect(byTestId("ceiling-select")).not.toBeNull();
    act(() => ctx!.store.set({ simpleMode: true }));
    expect(byTestId("music-explorer")).toBeNull();
    expect(byTestId("track-inspector-slot")).toBeNull();
    expect(byTestId("ceiling-select")).toBeNull();
    expect(byTestId("mode-MatchTarget")).toBeNull();
    expect($$('[role="columnheader"]').map((h) => h.textContent)).toEqual([
      "",
      "Track / Artist",
      "Folder",
      "DJ loudness",
      "Status",
    ]);
    expect(byTestId("simple-mode-line")?.textContent).toBe(
      "Simple mode · Preserve Dynamics · Peak ceiling -1.0 dBTP. Advanced shows all controls; switching views keeps your settings.",
    );
  });
});

describe("Library screen: explorer, drop zone, status bar and deck", () => {
  it("shows the drop zone for an empty library and imports dropped files that carry a path", async () => {
    const c = mount([], {
      handlers: {
        reset_cancel_analysis_flag: () => null,
        discover_files_stream: () => ({ succeeded: [], failures: [] }),
      },
    });
    const zone = byTestId("drop-zone")!;
    expect(zone.textContent).toContain("Drag & Drop DJ Tracks or Folders Here");
    expect(zone.textContent).toContain("Offline, local & immutable processing • BS.1770-4 compliant.");
    expect($$(".format-pill").map((p) => p.textContent)).toEqual(["WAV", "AIFF", "FLAC", "MP3", "M4A"]);
    expect($$(".drop-zone__bar")).toHaveLength(96);
    expect(byTestId("select-files-button")?.textContent).toBe("Select Audio Files");
    expect(byTestId("add-folder-recursive-button")?.textContent).toBe("Add Folder (Recursive)");
    // The demo tracks are offered in the Guide, not beside the user's own music.
    expect(byTestId("load-test-fixtures")).toBeNull();
    expect(zone.textContent).not.toContain("Fixtures");
    expect(byTestId("track-table")).toBeNull();
    expect((byTestId("process-button") as HTMLButtonElement).disabled).toBe(true);
    expect(byTestId("process-button")?.textContent).toBe("Process (0)");

    act(() => {
      zone.dispatchEvent(new Event("dragover", { bubbles: true, cancelable: true }));
    });
    expect(zone.dataset.active).toBe("true");
    act(() => {
      zone.dispatchEvent(new Event("dragleave", { bubbles: true }));
    });
    expect(zone.dataset.active).toBe("false");

    const drop = new Event("drop", { bubbles: true, cancelable: true });
    Object.defineProperty(drop, "dataTransfer", {
      value: { files: [{ name: "a.wav", path: "/x/a.wav" }, { name: "no-path.wav" }] },
    });
    await act(async () => {
      zone.dispatchEvent(drop);
      await new Promise((resolve) => setTimeout(resolve, 10));
    });
    expect(drop.defaultPrevented).toBe(true);
    expect(c.backend.callsOf("discover_files_stream").map((args) => args.paths)).toEqual([["/x/a.wav"]]);
  });

  it("writes the drop zone's own dialog failures to the recent-activity line", async () => {
    mount([], {
      handlers: {
        pick_files_dialog: () => {
          throw "No display";
        },
        pick_folder_dialog: () => {
          throw "Portal closed";
        },
      },
    });
    await act(async () => {
      byTestId("select-files-button")!.click();
    });
    expect(byTestId("recent-activity")?.textContent).toBe("Could not select audio files: No display");
    await act(async () => {
      byTestId("add-folder-recursive-button")!.click();
    });
    expect(byTestId("recent-activity")?.textContent).toBe("Could not open folder picker: Portal closed");
  });

  it("shows the active batch, the saved roots and the clear confirmation", () => {
    const c = mount(everyStage(), { handlers: { cancel_analysis: () => null, clear_library_session: () => null } });
    act(() => c.store.set({ musicRoots: ["/m", "/Music/Empty/"] }));
    expect(byTestId("batch-count")?.textContent).toBe("10 tracks");
    expect(byTestId("batch-status")?.textContent).toBe("Ready");
    act(() => c.store.set({ planning: 1 }));
    expect(byTestId("batch-status")?.textContent).toBe("Planning");
    expect(byTestId("process-button")?.textContent).toBe("Planning...");
    expect((byTestId("target-slider") as HTMLInputElement).disabled).toBe(true);
    act(() => c.store.set({ planning: 0, importStatus: { ...IDLE_IMPORT_STATUS, phase: "reading", busy: true } }));
    expect(byTestId("batch-status")?.textContent).toBe("Reading");
    expect(byTestId("explorer-import-cancel")?.getAttribute("title")).toBe("Cancel track import and analysis");
    act(() => c.store.set({ importStatus: IDLE_IMPORT_STATUS }));

    expect(byTestId("music-explorer")?.textContent).toContain("SAVED MUSIC ROOTS (2)");
    const rows = $$('[data-testid="root-row"]');
    expect(rows.map((r) => r.querySelector('[data-testid="root-load"]')?.textContent)).toEqual(["m", "Empty"]);
    expect(rows.map((r) => r.querySelector('[data-testid="root-count"]')?.textContent)).toEqual(["10", "0"]);
    // Without a loaded root the first one is highlighted.
    expect(rows[0]!.classList.contains("root-row--selected")).toBe(true);

    const clear = byTestId("clear-library-button")!;
    expect(clear.getAttribute("title")).toBe("Clear all tracks from active library session");
    click(clear);
    const dialog = byTestId("clear-library-dialog")!;
    expect(dialog.textContent).toContain("Clear Active Library Session");
    expect(dialog.textContent).toContain(
      "Clear all tracks from the library session? Converted audio files in your destination folder will remain on disk.",
    );
    expect(document.activeElement).toBe(byTestId("clear-library-cancel"));
    click(byTestId("clear-library-cancel"));
    expect(byTestId("clear-library-dialog")).toBeNull();
    expect(c.store.get().tracks).toHaveLength(10);

    click(clear);
    click(byTestId("clear-library-confirm"));
    expect(c.store.get().tracks).toHaveLength(0);
    expect(c.store.get().recentActivity).toBe("Library cleared");
    expect(c.backend.callsOf("clear_library_session")).toHaveLength(1);
    expect(byTestId("drop-zone")).not.toBeNull();
    expect(byTestId("clear-library-button")).toBeNull();

    // With no roots the explorer invites adding one; collapsed it becomes a rail.
    act(() => c.store.set({ musicRoots: [] }));
    expect(byTestId("music-explorer")?.textContent).toContain("No Root Folders Yet");
    expect(byTestId("select-root-folder")?.textContent).toBe("+ Select Root Folder");
    click(byTestId("explorer-collapse"));
    expect(byTestId("music-explorer")?.dataset.collapsed).toBe("true");
    click(byTestId("explorer-expand"));
    expect(byTestId("music-explorer")?.dataset.collapsed).toBe("false");
  });

  it("shows the import status and announces progress in steps of ten percent", () => {
    const c = mount([libraryTrack("/m/a.wav", "Queued")]);
    act(() => c.store.set({ lastBatchCount: 3, recentActivity: "Last batch finished" }));
    expect(byTestId("import-status-title")?.textContent).toBe("Ready");
    expect(byTestId("import-status-detail")?.textContent).toBe("Last batch: 3 tracks");
    expect(byTestId("recent-activity")?.textContent).toBe("Last batch finished");

    act(() =>
      c.store.set({
        importStatus: {
          ...IDLE_IMPORT_STATUS,
          phase: "analyzing",
          busy: true,
          completed: 7,
          total: 9,
          queued: 2,
          currentFile: "a.wav",
        },
      }),
    );
    const bar = byTestId("import-status")!;
    expect(bar.dataset.phase).toBe("analyzing");
    expect(byTestId("import-status-title")?.textContent).toBe("Analyzing tracks");
    expect(byTestId("import-status-detail")?.textContent).toBe("7 / 9");
    expect(byTestId("import-status-current")?.textContent).toBe("a.wav");
    expect(byTestId("import-status-queued")?.textContent).toBe("2 queued");
    expect(byTestId("import-status-percent")?.textContent).toBe("77%");
    expect(byTestId("import-cancel")?.getAttribute("title")).toBe("Cancel track analysis and background scan");
    const live = byTestId("import-announcement")!;
    expect(live.getAttribute("aria-live")).toBe("polite");
    expect(live.textContent).toBe("Analyzing tracks · 70%");
  });

  it("shows each processing row's stage and percentage and speaks about the batch", () => {
    const now = 1_760_000_030_000;
    const lasting = (track: LibraryTrack, durationSeconds: number): LibraryTrack => ({
      ...track,
      source: { ...track.source, durationSeconds },
    });
    const tracks = [
      lasting(libraryTrack("/m/intro.wav", "Completed", { analysis: measured, plan: plan() }), 60),
      lasting(libraryTrack("/m/mix.wav", "Processing", { analysis: measured, plan: plan() }), 480),
      lasting(libraryTrack("/m/outro.wav", "Processing", { analysis: measured, plan: plan() }), 60),
    ];
    const c = mount(tracks, { environment: { now: () => now } });
    act(() => c.store.set({ lastBatchCount: 2, recentActivity: "Import complete" }));
    expect(byTestId("import-status-title")?.textContent).toBe("Ready");

    act(() =>
      c.store.set({
        processing: true,
        progressPercent: 33,
        batchRun: { trackIds: tracks.map((t) => t.id), startedAt: now - 30_000 },
      }),
    );
    const status = (id: string) => row(id).querySelector<HTMLElement>('[data-testid="track-progress"]')!;
    // Before the first message the row is staging and the batch counts the finished intro only.
    expect(status("/m/mix.wav").textContent).toBe("Staging");
    expect(status("/m/mix.wav").dataset.stage).toBe("staging");
    expect(byTestId("processing-percent")?.textContent).toBe("10%");

    act(() =>
      c.store.set((state) => ({
        tracks: state.tracks.map((t) =>
          t.id === "/m/mix.wav"
            ? { ...t, progress: { stage: "verifying" as const, percent: 75 } }
            : t.id === "/m/outro.wav"
              ? { ...t, progress: { stage: "writing" as const, percent: 20 } }
              : t,
        ),
      })),
    );
    expect(status("/m/mix.wav").textContent).toBe("Verifying 75%");
    expect(status("/m/mix.wav").dataset.stage).toBe("verifying");
    expect(status("/m/mix.wav").querySelector<HTMLElement>(".stage__fill")?.style.width).toBe("75%");
    expect(status("/m/outro.wav").textContent).toBe("Writing 20%");
    // (60 + 480 × 0.75 + 60 × 0.2) / 600 = 72 % in 30 s: about 12 s left.
    expect(byTestId("processing-percent")?.textContent).toBe("72%");
    expect(byTestId("batch-line")?.textContent).toBe("1 / 3 tracks · 0:12 left");
    expect(byTestId("import-status")?.dataset.phase).toBe("processing");
    expect(byTestId("import-status-title")?.textContent).toBe("Processing batch");
    expect(byTestId("import-status-detail")?.textContent).toBe("1 / 3 tracks done");
    expect(byTestId("batch-remaining")?.textContent).toBe("0:12 left");
    expect(byTestId("import-status-percent")?.textContent).toBe("72%");
    expect(byTestId("import-announcement")?.textContent).toBe("Processing batch · 1 / 3 tracks · 70%");

    act(() => c.store.set({ cancelling: true }));
    expect(byTestId("import-status-title")?.textContent).toBe("Cancelling batch");

    act(() => c.store.set({ processing: false, cancelling: false, batchRun: null }));
    expect(byTestId("import-status-title")?.textContent).toBe("Ready");
    expect(byTestId("batch-line")).toBeNull();
  });

  it("stands the deck's labels whole in a window 1440 px wide", () => {
    const viewport = (width: number) =>
      (window as unknown as { happyDOM: { setViewport(size: { width: number; height: number }): void } }).happyDOM.setViewport({
        width,
        height: 900,
      });
    viewport(1440);
    try {
      mount([libraryTrack("/m/a.wav", "Ready")]);
      expect($(".deck-card__label")?.textContent).toBe("TARGET LOUDNESS");
      expect([...(byTestId("ceiling-select") as HTMLSelectElement).options].map((o) => o.textContent)[1]).toBe(
        "-1.0 dBTP (Universal Standard)",
      );
      expect(byTestId("mode-MatchTarget")?.textContent).toBe("Match TargetBrickwall Limiter");
      expect([...(byTestId("destination-layout") as HTMLSelectElement).options].map((o) => o.textContent)).toEqual([
        "Flat",
        "Keep folder structure",
      ]);
      expect(byTestId("replace-outdated")?.parentElement?.textContent).toBe("Replace outdated outputs");
    } finally {
      viewport(1024);
    }
  });

  it("drives the deck: presets, ceiling, mode and the processing line", async () => {
    const settle = () => act(async () => new Promise<void>((resolve) => setTimeout(resolve, 20)));
    const c = mount([libraryTrack("/m/a.wav", "Ready", { analysis: analysis(), plan: plan() })], {
      handlers: { generate_processing_plan: () => plan() },
    });
    expect(byTestId("target-value")?.textContent).toBe("-12.0 LUFS");
    expect($$('[data-testid="target-preset"]').map((p) => [p.textContent, p.getAttribute("aria-pressed")])).toEqual([
      ["-14.0", "false"],
      ["-12.0", "true"],
      ["-9.0", "false"],
      ["-6.0", "false"],
    ]);
    click($('[data-testid="target-preset"][data-value="-9"]'));
    expect(c.store.get().targetLufs).toBe(-9);
    expect(byTestId("target-value")?.textContent).toBe("-9.0 LUFS");
    // The re-plan locks the loudness, ceiling and mode controls until it ends.
    expect(c.store.get().planning).toBeGreaterThan(0);
    expect((byTestId("ceiling-select") as HTMLSelectElement).disabled).toBe(true);
    await settle();
    expect(c.store.get().planning).toBe(0);
    expect(c.backend.callsOf("generate_processing_plan").at(-1)?.targetLufs).toBe(-9);

    // The test window is 1024 px wide: the deck shows its labels' short forms, each whole in
    // its tooltip.
    expect(window.innerWidth).toBeLessThan(1440);
    const ceiling = byTestId("ceiling-select") as HTMLSelectElement;
    expect([...ceiling.options].map((o) => [o.textContent, o.title])).toEqual([
      ["-0.5 dBTP", "-0.5 dBTP (Minimal Headroom)"],
      ["-1.0 dBTP", "-1.0 dBTP (Universal Standard)"],
      ["-1.5 dBTP", "-1.5 dBTP (Lossy Safeguard)"],
      ["-2.0 dBTP", "-2.0 dBTP (Strict Broadcast)"],
    ]);
    expect(ceiling.title).toBe("-1.0 dBTP (Universal Standard)");
    expect([...$$(".deck-card__label")].map((label) => [label.textContent, label.title])[0]).toEqual([
      "TARGET",
      "Target loudness (DJ loudness, LUFS)",
    ]);
    act(() => {
      ceiling.value = "-1.5";
      ceiling.dispatchEvent(new Event("change", { bubbles: true }));
    });
    expect(c.store.get().ceilingDbtp).toBe(-1.5);
    await settle();

    expect(byTestId("mode-PreserveDynamics")?.textContent).toBe("PreservePure Linear Gain");
    expect(byTestId("mode-PreserveDynamics")?.title).toBe("Preserve Dynamics: Pure Linear Gain");
    expect(byTestId("mode-PreserveDynamics")?.getAttribute("aria-label")).toBe("Preserve Dynamics");
    click(byTestId("mode-MatchTarget"));
    expect(c.store.get().mode).toBe("MatchTarget");
    expect(byTestId("mode-MatchTarget")?.getAttribute("aria-pressed")).toBe("true");

    expect(byTestId("destination-field")?.textContent).toBe("/home/dj/Out");
    act(() => c.store.set({ processing: true, progressPercent: 40, planning: 0 }));
    expect(byTestId("process-button")).toBeNull();
    expect(byTestId("cancel-button")?.textContent).toBe("Cancel");
    expect(byTestId("processing-progress")?.textContent).toBe("Processing batch & independent remeasurement...40%");
    expect((byTestId("target-slider") as HTMLInputElement).disabled).toBe(true);
    expect((byTestId("destination-field") as HTMLButtonElement).disabled).toBe(true);
    expect((byTestId("add-files-button") as HTMLButtonElement).disabled).toBe(true);
    expect((byTestId("destination-open") as HTMLButtonElement).disabled).toBe(false);
    expect(row("/m/a.wav").querySelector('[data-testid="remove-track"]')?.getAttribute("title")).toBe(
      "Cannot remove tracks while processing is active",
    );
    act(() => c.store.set({ cancelling: true }));
    expect(byTestId("cancel-button")?.textContent).toBe("Cancelling...");
    expect((byTestId("cancel-button") as HTMLButtonElement).disabled).toBe(true);
    expect(byTestId("processing-progress")?.textContent).toBe(
      "Cancelling processing and cleaning temporary files...40%",
    );
  });

  it("changes the destination through its dialog", () => {
    const c = mount([libraryTrack("/m/a.wav", "Queued")]);
    click(byTestId("destination-field"));
    const input = byTestId("destination-input") as HTMLInputElement;
    expect(input.value).toBe("/home/dj/Out");
    expect(document.activeElement).toBe(input);
    act(() => {
      input.value = "  /media/usb/Set  ";
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    click(byTestId("destination-apply"));
    expect(byTestId("destination-dialog")).toBeNull();
    expect(c.store.get().destinationDir).toBe("/media/usb/Set");
    expect(c.memory.data.get("lumetra_destination_dir")).toBe("/media/usb/Set");
  });

  it("applies what the field holds even before the dialog drew the last keystroke", () => {
    const c = mount([libraryTrack("/m/a.wav", "Queued")]);
    click(byTestId("destination-field"));
    const input = byTestId("destination-input") as HTMLInputElement;
    const form = input.closest("form") as HTMLFormElement;
    // Typed and submitted in one go: no drawing in between.
    act(() => {
      input.value = "/media/usb/Set";
      input.dispatchEvent(new Event("input", { bubbles: true }));
      form.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
    });
    expect(byTestId("destination-dialog")).toBeNull();
    expect(c.store.get().destinationDir).toBe("/media/usb/Set");
  });
});
