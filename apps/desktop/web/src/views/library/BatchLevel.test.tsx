import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { BatchLevelItem, BatchLevelSummary, LibraryTrack, ProcessingMode } from "../../client/types";
import type { CommandArgs } from "../../client/transport";
import { batchLevelParts, holderNames } from "../../format/batchLevel";
import { testContext, type TestContext } from "../../testing/fakes";
import { AppContextValue } from "../appContext";
import { LibraryScreen } from "../screens/LibraryScreen";
import { analysis, libraryTrack, plan } from "./testTracks";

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

const byTestId = (id: string) => root.querySelector<HTMLElement>(`[data-testid="${id}"]`);
const click = (element: Element | null) =>
  act(() => {
    element!.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true }));
  });
const settle = () => act(async () => new Promise<void>((resolve) => setTimeout(resolve, 20)));

const SUMMARY: BatchLevelSummary = {
  trackCount: 5,
  limitedCount: 0,
  reachingCount: 3,
  shortCount: 2,
  largestShortfallDb: 5.37,
  turnedDownCount: 1,
  commonLevelLufs: -13.4,
  heldDownBy: ["/m/a.wav", "/m/b.wav"],
  liftedLevelLufs: -11.2,
};

function ready(path: string, title?: string): LibraryTrack {
  return libraryTrack(path, "Ready", { title, analysis: analysis(), plan: plan(), planRevision: 1 });
}

/** The Library with five ready tracks; the back end answers `summary` while some track is not limited. */
async function mount(summary: BatchLevelSummary = SUMMARY): Promise<TestContext> {
  const tracks = [
    ready("/m/a.wav", "Night Drive"),
    ready("/m/b.wav"),
    ready("/m/c.wav"),
    ready("/m/d.wav"),
    ready("/m/e.wav"),
  ];
  ctx = testContext({
    handlers: {
      generate_processing_plan: (args: CommandArgs) =>
        plan({ targetLufs: args.targetLufs as number, mode: args.mode as ProcessingMode }),
      summarize_batch_level: (args: CommandArgs) => {
        const limited = (args.tracks as BatchLevelItem[]).filter((item) => item.plan.mode === "MatchTarget");
        return limited.length === 0
          ? summary
          : { ...summary, limitedCount: limited.length, heldDownBy: ["/m/c.wav"], commonLevelLufs: -11.2 };
      },
    },
  });
  ctx.store.set({ tracks, targetLufs: -12, destinationDir: "/home/dj/Out" });
  act(() =>
    render(
      <AppContextValue.Provider value={ctx!}>
        <LibraryScreen />
      </AppContextValue.Provider>,
      root,
    ),
  );
  await settle();
  return ctx;
}

describe("the batch before Process in the control deck", () => {
  it("offers the common level beside the slider; one click sets the target to it", async () => {
    const c = await mount();
    const button = byTestId("common-level")!;
    expect(button.textContent).toBe("Common -13.4");
    expect(button.getAttribute("aria-pressed")).toBe("false");
    expect(button.title).toBe(
      "Common level: -13.4 LUFS, the loudest target every checked track reaches without the limiter " +
        "(held down by: Night Drive, b.wav). Click to set the target to it.",
    );
    click(button);
    expect(c.store.get().targetLufs).toBe(-13.4);
    expect(byTestId("target-value")?.textContent).toBe("-13.4 LUFS");
    await settle();
    expect(c.backend.callsOf("generate_processing_plan").at(-1)?.targetLufs).toBe(-13.4);
    expect(byTestId("common-level")?.getAttribute("aria-pressed")).toBe("true");
  });

  it("says what the batch does at the target and names what holds it down", async () => {
    await mount();
    expect(byTestId("batch-level-figures")?.textContent).toBe(
      "3 reach -12.0 LUFS · 2 fall short by up to 5.4 dB · 1 turned down (true peak over the ceiling)",
    );
    expect(byTestId("batch-level-holders")?.textContent).toBe("Held down by: Night Drive, b.wav");
    expect(byTestId("limit-these")?.title).toBe(
      "Match Target (the limiter) for these tracks only: the common level rises to -11.2 LUFS",
    );
    expect(byTestId("unlimit-tracks")).toBeNull();
  });

  it("limits the tracks that hold the batch down, and the common level shown rises", async () => {
    const c = await mount();
    click(byTestId("limit-these"));
    // The re-plan runs: the figures are stale and cannot be acted on.
    expect(byTestId("batch-level")?.classList.contains("batch-level--stale")).toBe(true);
    expect((byTestId("limit-these") as HTMLButtonElement).disabled).toBe(true);
    expect((byTestId("common-level") as HTMLButtonElement).disabled).toBe(true);
    await settle();

    const planned = c.backend.callsOf("generate_processing_plan").map((args) => args.mode);
    expect(planned.filter((mode) => mode === "MatchTarget")).toHaveLength(2);
    expect(c.store.get().tracks.map((t) => t.trackMode ?? "-")).toEqual(["MatchTarget", "MatchTarget", "-", "-", "-"]);
    expect(byTestId("common-level")?.textContent).toBe("Common -11.2");
    expect(byTestId("batch-level-figures")?.textContent).toContain("2 limited");
    expect(byTestId("batch-level-holders")?.textContent).toBe("Held down by: c.wav");

    const unlimit = byTestId("unlimit-tracks")!;
    expect(unlimit.textContent).toBe("Unlimit (2)");
    click(unlimit);
    await settle();
    expect(c.store.get().tracks.every((t) => t.trackMode === undefined)).toBe(true);
    expect(byTestId("common-level")?.textContent).toBe("Common -13.4");
  });

  it("offers no level while no track keeps its dynamics, and nothing while processing", async () => {
    const c = await mount({ ...SUMMARY, limitedCount: 5, reachingCount: 0, shortCount: 0, commonLevelLufs: null, heldDownBy: [], liftedLevelLufs: null });
    expect(byTestId("common-level")).toBeNull();
    expect(byTestId("batch-level-figures")?.textContent).toBe("1 turned down (true peak over the ceiling) · 5 limited");
    expect(byTestId("limit-these")).toBeNull();
    act(() => c.store.set({ processing: true }));
    expect(byTestId("batch-level")).toBeNull();
  });
});

describe("the batch's figures in words", () => {
  it("speaks of one track and of several, and leaves out what is zero", () => {
    const none = { ...SUMMARY, reachingCount: 0, shortCount: 0, turnedDownCount: 0, limitedCount: 0 };
    const cases: [string, BatchLevelSummary, string[]][] = [
      ["one of each", { ...none, reachingCount: 1, shortCount: 1, largestShortfallDb: 0.06, turnedDownCount: 1, limitedCount: 1 },
        ["1 reaches -9.0 LUFS", "1 falls short by up to 0.1 dB", "1 turned down (true peak over the ceiling)", "1 limited"]],
      ["all reach", { ...none, reachingCount: 4 }, ["4 reach -9.0 LUFS"]],
      ["none reaches", { ...none, shortCount: 2, largestShortfallDb: 3.04 }, ["0 reach -9.0 LUFS", "2 fall short by up to 3.0 dB"]],
      ["only limited tracks", { ...none, limitedCount: 3 }, ["3 limited"]],
    ];
    for (const [name, summary, parts] of cases) {
      expect(batchLevelParts(summary, -9), name).toEqual(parts);
    }
    expect(holderNames(["A", "B", "C"])).toBe("A, B, C");
    expect(holderNames(["A", "B", "C", "D", "E"])).toBe("A, B, C +2 more");
  });
});
