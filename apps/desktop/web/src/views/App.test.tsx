import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import * as actions from "../app/actions";
import { startApp, type RunningApp } from "../app/startup";
import { testContext, type TestContext } from "../testing/fakes";
import { track } from "../testing/records";
import { App } from "./App";

let root: HTMLElement;
let running: RunningApp | undefined;

beforeEach(() => {
  root = document.createElement("div");
  document.body.appendChild(root);
});

afterEach(() => {
  act(() => render(null, root));
  root.remove();
  running?.dispose();
  running = undefined;
});

function mount(ctx: TestContext) {
  act(() => render(<App ctx={ctx} />, root));
}

const byTestId = (id: string) => root.ownerDocument.querySelector(`[data-testid="${id}"]`);
const text = (id: string) => byTestId(id)?.textContent ?? null;
const click = (id: string) => act(() => (byTestId(id) as HTMLElement).click());

describe("header", () => {
  it("shows the product, version and navigation with the active screen pressed", () => {
    const ctx = testContext();
    mount(ctx);
    expect(byTestId("app-header")).not.toBeNull();
    expect(text("product-name")).toBe("Lumetra");
    expect(text("app-version")).toBe("v1.4.1");
    expect(byTestId("app-header")?.textContent).toContain("PRO DJ LOUDNESS");
    expect(byTestId("app-header")?.textContent).toContain("Local & Immutable");
    expect(byTestId("close-button")?.getAttribute("title")).toBe("Close Lumetra safely");

    const labels = ["library", "mixer", "results", "guide"].map((s) => text(`nav-${s}`));
    expect(labels).toEqual(["Library", "Mixer Preview", "Audit", "Guide"]);
    expect(byTestId("nav-library")?.getAttribute("aria-pressed")).toBe("true");
    expect(byTestId("active-screen")?.getAttribute("data-screen")).toBe("library");

    click("nav-results");
    expect(byTestId("active-screen")?.getAttribute("data-screen")).toBe("results");
    expect(byTestId("nav-results")?.getAttribute("aria-pressed")).toBe("true");
    expect(byTestId("nav-library")?.getAttribute("aria-pressed")).toBe("false");

    click("help-button");
    expect(ctx.store.get().activeScreen).toBe("guide");
  });

  it("switches to Simple mode and shows the summary line on the Library screen", () => {
    const ctx = testContext();
    mount(ctx);
    expect(byTestId("simple-mode-line")).toBeNull();
    click("view-simple");
    expect(text("simple-mode-line")).toBe(
      "Simple mode · Preserve Dynamics · Peak ceiling -1.0 dBTP. Advanced shows all controls; switching views keeps your settings.",
    );
    click("view-advanced");
    expect(byTestId("simple-mode-line")).toBeNull();
  });
});

describe("banners", () => {
  it("appear and disappear with their conditions", () => {
    const ctx = testContext({ simulation: true });
    mount(ctx);
    expect(text("banner-simulation")).toBe(
      "DEMO / SIMULATION MODE: Running in web browser. DSP measurements and processing are simulated. Use installed desktop application for 64-bit ITU-R BS.1770-4 engine.",
    );
    expect(byTestId("banner-shutdown")).toBeNull();
    expect(byTestId("banner-ffmpeg")).toBeNull();

    act(() =>
      ctx.store.set({
        shutdownWaitingCount: 1,
        encoderAvailability: { ffmpegAvailable: false, ffmpegPath: null, nativeFormats: [], ffmpegFormats: [] },
        tracks: [track("/m/a.flac")],
      }),
    );
    expect(text("banner-shutdown")).toBe(
      "Closing delayed: safely waiting for 1 active audio processing worker to complete cleanup...",
    );
    expect(text("banner-ffmpeg")).toBe(
      "FFmpeg not detected on PATH: WAV & lossless MP3 FrameGain run natively; install FFmpeg to encode FLAC, AIFF, M4A/AAC, or Match Target MP3 outputs.",
    );

    act(() => ctx.store.set({ shutdownWaitingCount: null, tracks: [track("/m/a.wav")] }));
    expect(byTestId("banner-shutdown")).toBeNull();
    expect(byTestId("banner-ffmpeg")).toBeNull();
  });
});

describe("settings dialog", () => {
  it("opens modal, pauses Ctrl+Enter, closes on Escape and returns focus", () => {
    const ctx = testContext();
    const start = vi.spyOn(actions, "startProcessing");
    running = startApp(ctx, window);
    mount(ctx);

    const opener = byTestId("settings-button") as HTMLElement;
    opener.focus();
    act(() => opener.click());
    const dialog = byTestId("settings-dialog");
    expect(dialog?.getAttribute("aria-modal")).toBe("true");
    expect(dialog?.textContent).toContain("Application Settings");

    act(() => {
      window.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", ctrlKey: true, cancelable: true }));
    });
    expect(start).not.toHaveBeenCalled();

    act(() => {
      document.activeElement?.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    });
    expect(byTestId("settings-dialog")).toBeNull();
    expect(document.activeElement).toBe(opener);

    // With the dialog gone the same keys start processing again.
    act(() => {
      window.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", ctrlKey: true, cancelable: true }));
    });
    expect(start).toHaveBeenCalledOnce();
  });
});

describe("overlays", () => {
  it("show the notice, the recent-activity line and the drop highlight", () => {
    const ctx = testContext();
    mount(ctx);
    expect(text("recent-activity")).toBe("No recent activity");
    expect(byTestId("notice")).toBeNull();
    expect(byTestId("drop-highlight")).toBeNull();

    act(() => {
      ctx.notices.show("Could not open folder: Directory does not exist: /x");
      ctx.store.set({ recentActivity: "Library cleared", dragActive: true });
    });
    expect(text("notice")).toBe("Could not open folder: Directory does not exist: /x");
    expect(text("recent-activity")).toBe("Library cleared");
    expect(byTestId("drop-highlight")).not.toBeNull();

    // A drop would be refused while processing, so nothing invites it.
    act(() => ctx.store.set({ processing: true }));
    expect(byTestId("drop-highlight")).toBeNull();
    ctx.notices.dispose();
  });
});
