import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import * as actions from "../../app/actions";
import { plan, verification } from "../../audit/testRecords";
import type { LibraryTrack } from "../../client/types";
import { testContext, type TestContext } from "../../testing/fakes";
import { track } from "../../testing/records";
import { AppContextValue } from "../appContext";
import { AuditScreen } from "../screens/AuditScreen";

let root: HTMLElement;
let ctx: TestContext;
/** What the save dialog answers next (null: cancelled), and what writing the file throws. */
let dialogAnswer: string | null;
let saveFailure: string | null;

beforeEach(() => {
  root = document.createElement("div");
  document.body.appendChild(root);
  dialogAnswer = null;
  saveFailure = null;
  ctx = testContext({
    handlers: {
      open_folder_in_explorer: () => {
        throw new Error("Permission denied (os error 13)");
      },
      pick_file_dialog: () => dialogAnswer,
      save_text_file: () => {
        if (saveFailure !== null) throw saveFailure;
        return null;
      },
    },
  });
});

afterEach(() => {
  act(() => render(null, root));
  root.remove();
  ctx.dispose();
});

function mount(tracks: LibraryTrack[], destinationDir = "\\\\?\\C:\\DJ\\Normalized") {
  ctx.store.set({ tracks, destinationDir });
  act(() =>
    render(
      <AppContextValue.Provider value={ctx}>
        <AuditScreen />
      </AppContextValue.Provider>,
      root,
    ),
  );
}

const $ = (testId: string) => root.querySelector<HTMLElement>(`[data-testid="${testId}"]`);
const text = (testId: string) => $(testId)?.textContent ?? null;
const click = (element: HTMLElement | null) => act(() => element!.click());
const rows = () => [...root.querySelectorAll<HTMLElement>('[data-testid="audit-row"]')];
const rowIds = () => rows().map((row) => row.dataset.trackId);
const cells = (row: HTMLElement) => [...row.querySelectorAll("td")].map((cell) => cell.textContent);

const LIBRARY: LibraryTrack[] = [
  track("/m/clean.wav", { stage: "Completed", plan: plan(), verification: verification() }),
  track("/m/capped.mp3", {
    stage: "CompletedWithWarnings",
    // The report's MP3: a planned 4.2 dB shortfall, landed 4.24 LU below the target.
    plan: plan({ selectedPath: "LossyFrameGain", shortfallDb: 4.2 }),
    verification: verification({
      actualProcessingMethod: "LosslessMp3FrameGain",
      outputTruePeakDbtp: 0.004,
      targetDifferenceDb: -4.24,
      targetDeviationCompliant: "Failed",
      verificationStatus: "PassedWithWarnings",
      warnings: [
        "INTER_SAMPLE_PEAKS_DETECTED",
        "Lossless bitstream frame gain applied without re-encoding.",
        "Output loudness deviation of -4.24 dB from target -12.0 LUFS",
      ],
    }),
  }),
  track("/m/broken.flac", { stage: "Failed", error: "Media I/O error: no audio track" }),
  track("/m/stopped.wav", { stage: "Cancelled", plan: plan() }),
  track("/m/new.wav", { stage: "Ready" }),
];

describe("AuditScreen", () => {
  it("shows the summary, the filtered outcome table and the notes", () => {
    mount(LIBRARY);

    expect($("audit-screen")?.querySelector("h1")?.textContent).toBe("Library Verification & Audit Reports");
    expect($("audit-screen")?.textContent).toContain(
      "Independent remeasurement logs, true-peak compliance records, and complete audit trail.",
    );
    expect(text("audit-retry-all")).toBe("Retry All Failed (2)");
    expect(text("audit-open-destination")).toBe("Open Destination Folder");
    expect(text("audit-export-json")).toBe("Export JSON Audit");
    expect(text("audit-export-csv")).toBe("Export CSV");

    expect(text("audit-card-verified")).toBe("Verified2Passed independent remeasurement");
    expect(text("audit-card-warnings")).toBe(
      "Verified, with notes1Short of the target by the ceiling, or a note to read",
    );
    expect(text("audit-card-failures")).toBe(
      "Processing Failures / Cancelled21 cancelled, 1 failed (source untouched)",
    );
    expect($("audit-card-failures")?.className).toContain("audit-card--bad");
    expect(text("audit-card-destination")).toBe("Destination DirectoryC:\\DJ\\NormalizedSeparate output library");

    const headers = [...root.querySelectorAll("th")].map((th) => th.textContent);
    expect(headers).toEqual([
      "Track",
      "Status",
      "Decodable",
      "Frame Match",
      "Metadata",
      "Timing Align",
      "True Peak",
      "Actions",
    ]);
    expect(rowIds()).toEqual(LIBRARY.map((t) => t.id));

    const [clean, capped, broken, stopped, fresh] = rows();
    expect(cells(clean!)).toEqual([
      "clean.wavPCM gain",
      "Verified",
      "Passed",
      "Passed",
      "Passed",
      "—",
      "Passed-1.04 dBTP",
      "",
    ]);
    // Codes in words, the expected lines as notes, no warnings; the stage is the amber verdict.
    expect(capped!.querySelectorAll('[data-testid="audit-warning"]')).toHaveLength(0);
    expect([...capped!.querySelectorAll('[data-testid="audit-note"]')].map((note) => note.textContent)).toEqual([
      "Inter-sample peaks lie above the sample peak (measured by the 4x true-peak detector)",
      "Lossless bitstream frame gain applied without re-encoding.",
      "Output loudness deviation of -4.24 dB from target -12.0 LUFS",
    ]);
    expect(cells(capped!)[1]).toBe("Verified, with notes");
    // Its reason, the first line under the name.
    expect(capped!.querySelector(".audit-track__name")?.nextElementSibling?.textContent).toBe(
      "Short of the target by 4.2 dB: the true-peak ceiling limits the gain",
    );
    expect(clean!.querySelector('[data-testid="audit-reason"]')).toBeNull();
    // Methods and checks in words; the engine's names stay in the tooltips (and the exports).
    const method = capped!.querySelector<HTMLElement>('[data-testid="audit-method"]')!;
    expect([method.textContent, method.title]).toEqual(["MP3 frame gain (lossless)", "LosslessMp3FrameGain"]);
    expect(clean!.querySelectorAll<HTMLElement>(".audit-badge")[4]?.title).toBe("NotChecked");
    expect(cells(capped!)[6]).toBe("Passed+0.00 dBTP");
    expect(cells(broken!)).toEqual([
      "broken.flacNot written: Media I/O error: no audio track",
      "Failed",
      "—",
      "—",
      "—",
      "—",
      "—",
      "Retry",
    ]);
    const error = broken!.querySelector<HTMLElement>(".audit-track__error")!;
    expect([error.textContent, error.title]).toEqual([
      "Not written: Media I/O error: no audio track",
      "Media I/O error: no audio track",
    ]);
    // Never processed: the plan's path and its warning under the name.
    expect(cells(stopped!)[0]).toBe(
      "stopped.wavPCM gainLoudness target shortfall of 1.0 dB to avoid exceeding -1.0 dBTP ceiling",
    );
    expect(stopped!.querySelector('[data-testid="audit-warning"]')).not.toBeNull();
    expect(cells(fresh!)[1]).toBe("Ready");
    const stageTones = [clean, capped, broken, stopped, fresh].map((row) =>
      row!.querySelectorAll("td")[1]!.firstElementChild?.getAttribute("data-tone"),
    );
    expect(stageTones).toEqual(["good", "warn", "bad", "warn", "warn"]);

    expect(text("audit-filter-all")).toBe("All (5)");
    click($("audit-filter-failed"));
    expect($("audit-filter-failed")?.getAttribute("aria-pressed")).toBe("true");
    expect(rowIds()).toEqual(["/m/broken.flac", "/m/stopped.wav"]);
    click($("audit-filter-warnings"));
    expect(rowIds()).toEqual(["/m/capped.mp3"]);
    click($("audit-filter-verified"));
    expect(rowIds()).toEqual(["/m/clean.wav", "/m/capped.mp3"]);
    // The table follows the library as it changes.
    act(() => ctx.store.set({ tracks: LIBRARY.slice(1) }));
    expect(rowIds()).toEqual(["/m/capped.mp3"]);
    expect(text("audit-filter-verified")).toBe("Verified (1)");

    const notes = $("audit-notes")!;
    expect(notes.querySelector("h2")?.textContent).toBe("DJ Software Import & Re-Analysis Protocol");
    expect([...notes.querySelectorAll("li")].map((li) => li.textContent)).toEqual([
      "Pioneer DJ Rekordbox (v6 / v7): Because Lumetra normalizes audio samples directly, Rekordbox must re-analyze the processed files to render accurate waveforms and compute correct autogain before exporting to USB.",
      "Engine DJ & Denon Prime: Import the destination folder into your Engine DJ collection and run track analysis. Cue points and beatgrids placed on a source carry over to its output where Timing Align shows Passed: Lumetra found the output's audio at the source's sample positions and checked that it has the source's length. Where it shows Failed, the output is shifted or of another length by the frames its warnings name; NotChecked outputs were not compared.",
      "Serato DJ Pro & Traktor Pro: Existing ReplayGain tags have been safely neutralized in output files so your DJ software will not double-amplify the tracks.",
    ]);
  });

  it("shows an output off its source's timeline as a failed check, with the offset", () => {
    const late = track("/m/late.mp3", {
      stage: "CompletedWithWarnings",
      plan: plan({ selectedPath: "LossyReencode", shortfallDb: 0 }),
      verification: verification({
        actualProcessingMethod: "LossyReencode",
        timingAlignment: "Failed",
        alignmentOffsetFrames: 1105,
        verificationStatus: "PassedWithWarnings",
        warnings: [
          "Timing alignment failed: the output's audio lies 1105 frames (25.1 ms) after the source's; cue points and beat grids placed on the source are off by as much",
        ],
      }),
    });
    mount([late]);
    const [row] = rows();
    expect(cells(row!)[1]).toBe("Failed");
    expect(text("audit-reason")).toBe(
      "Off the source's timeline: the output's audio lies 1105 frames (25.1 ms) after the source's",
    );
    expect(cells(row!)[5]).toBe("Failed 1105 frames late");
    expect(row!.querySelectorAll("td")[5]!.firstElementChild?.getAttribute("data-tone")).toBe("bad");
    expect([...row!.querySelectorAll('[data-testid="audit-warning"]')].map((w) => w.textContent)).toEqual([
      "Timing alignment failed: the output's audio lies 1105 frames (25.1 ms) after the source's; cue points and beat grids placed on the source are off by as much",
    ]);
  });

  it("calls the retry and folder actions and exports through a download", async () => {
    const retryTrack = vi.spyOn(actions, "retryTrack").mockResolvedValue();
    const retryAll = vi.spyOn(actions, "retryAllFailed").mockResolvedValue();
    mount(LIBRARY, "/home/dj/Out");

    click(root.querySelector('[data-testid="audit-retry"][data-track-id="/m/stopped.wav"]'));
    expect(retryTrack).toHaveBeenCalledWith(ctx, "/m/stopped.wav");
    click($("audit-retry-all"));
    expect(retryAll).toHaveBeenCalledWith(ctx);
    await act(async () => $("audit-open-destination")!.click());
    expect(ctx.backend.callsOf("open_folder_in_explorer")).toEqual([
      { folderPath: "/home/dj/Out", createIfMissing: true },
    ]);
    expect(ctx.store.get().notice?.text).toBe(
      "Could not open destination directory: Permission denied (os error 13)",
    );

    // Refused while a batch runs: the buttons say so.
    act(() => ctx.store.set({ processing: true }));
    expect(($("audit-retry-all") as HTMLButtonElement).disabled).toBe(true);
    expect((root.querySelector('[data-testid="audit-retry"]') as HTMLButtonElement).disabled).toBe(true);
    act(() => ctx.store.set({ processing: false }));

    // The exports ask where with the save dialog: in the destination, named for the moment.
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date(2027, 0, 3, 14, 5, 59));
    dialogAnswer = "/home/dj/Reports/club night.csv";
    click($("audit-export-csv"));
    await vi.waitFor(() => expect(ctx.store.get().notice?.text).toBe("Saved club night.csv to /home/dj/Reports"));
    expect(ctx.backend.callsOf("pick_file_dialog")).toEqual([
      {
        title: "Export CSV Audit",
        filterName: "CSV audit (*.csv)",
        save: true,
        suggestedName: "Lumetra audit 2027-01-03 1405.csv",
        initialDir: "/home/dj/Out",
        extensions: ["csv"],
      },
    ]);
    const [csv] = ctx.backend.callsOf("save_text_file");
    expect(csv?.path).toBe("/home/dj/Reports/club night.csv");
    expect(String(csv?.text).split("\n")).toHaveLength(LIBRARY.length + 2);

    // Cancelled: nothing is written, nothing said.
    act(() => ctx.notices.dismiss());
    dialogAnswer = null;
    click($("audit-export-json"));
    await vi.waitFor(() => expect(ctx.backend.callsOf("pick_file_dialog")).toHaveLength(2));
    expect(ctx.backend.callsOf("pick_file_dialog")[1]?.suggestedName).toBe("Lumetra audit 2027-01-03 1405.json");
    expect(ctx.backend.callsOf("save_text_file")).toHaveLength(1);
    expect(ctx.store.get().notice).toBeNull();

    dialogAnswer = "/home/dj/Music/Lumetra audit 2027-01-03 1405.json";
    click($("audit-export-json"));
    await vi.waitFor(() => expect(ctx.backend.callsOf("save_text_file")).toHaveLength(2));
    expect(JSON.parse(String(ctx.backend.callsOf("save_text_file")[1]?.text))).toHaveLength(LIBRARY.length);
    await vi.waitFor(() =>
      expect(ctx.store.get().notice?.text).toBe("Saved Lumetra audit 2027-01-03 1405.json to /home/dj/Music"),
    );

    // A file that cannot be written says so, with the back end's reason.
    saveFailure = "Could not write /full/x.json: No space left on device";
    dialogAnswer = "/full/x.json";
    click($("audit-export-json"));
    await vi.waitFor(() =>
      expect(ctx.store.get().notice?.text).toBe(
        "Could not save x.json: Could not write /full/x.json: No space left on device",
      ),
    );
    vi.useRealTimers();
  });

  it("names the lossless AAC gain in words", () => {
    mount([
      track("/m/store.m4a", {
        stage: "Completed",
        plan: plan({ selectedPath: "LossyFrameGain" }),
        verification: verification({ actualProcessingMethod: "LosslessAacFrameGain" }),
      }),
    ]);
    const [row] = rows();
    expect(row.textContent).toContain("AAC gain (lossless)");
    expect(row.textContent).not.toContain("LosslessAacFrameGain");
  });

  it("with an empty library disables the exports and hides retry", () => {
    mount([], "");
    expect(($("audit-export-json") as HTMLButtonElement).disabled).toBe(true);
    expect(($("audit-export-csv") as HTMLButtonElement).disabled).toBe(true);
    expect(($("audit-open-destination") as HTMLButtonElement).disabled).toBe(true);
    expect($("audit-retry-all")).toBeNull();
    expect(text("audit-card-destination-value")).toBe("—");
    expect(text("audit-card-failures")).toBe("Processing Failures / Cancelled00 failed (source untouched)");
    expect($("audit-card-failures")?.className).not.toContain("audit-card--bad");
    expect([...root.querySelectorAll("th")].map((th) => th.textContent)).not.toContain("Actions");
    expect(rows()).toHaveLength(0);
    expect(text("audit-filter-failed")).toBe("Failed (0)");
  });
});
