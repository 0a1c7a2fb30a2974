import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { GetWaveformArgs } from "../../client/commands";
import type { Envelope, LibraryTrack } from "../../client/types";
import { testContext, type TestContext } from "../../testing/fakes";
import { AppContextValue } from "../appContext";
import { analysis, libraryTrack, plan, verification } from "../library/testTracks";
import { LibraryScreen } from "../screens/LibraryScreen";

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

const SOURCE_PATH = "\\\\?\\UNC\\nas\\music\\night-drive.wav";
const OUTPUT_PATH = "/home/dj/Out/night-drive.wav";
const SOURCE_FP = "a".repeat(64);
const OUTPUT_FP = "b".repeat(64);

/** An envelope of `frames` frames at 1 kHz in 256-frame bins, every bin at ±peak. */
function envelopeFor(args: GetWaveformArgs, frames: number, peak: number): Envelope {
  const bins = Math.ceil(frames / 256);
  return {
    schemaVersion: 1,
    fingerprint: args.fingerprint,
    sampleRate: 1000,
    channels: 2,
    decodedFrames: frames,
    framesPerBin: 256,
    bins: Array.from({ length: bins }, () => [
      [-peak, peak],
      [-peak / 2, peak / 2],
    ]),
  };
}

function processedTrack(): LibraryTrack {
  const track = libraryTrack(SOURCE_PATH, "Completed", {
    title: "Night Drive",
    artist: "Unknown Artist",
    analysis: analysis({ integratedLufs: -14.2, representativeDjLufs: -11.6, samplePeakDbfs: 0, truePeakDbtp: 0.78 }),
    plan: plan({
      targetLufs: -12,
      truePeakCeilingDbtp: -1,
      appliedGainDb: -1.8,
      shortfallDb: 1.24,
      reEncodingRequired: false,
      destinationPath: OUTPUT_PATH,
    }),
    verification: verification({
      outputRepresentativeDjLufs: -13.2,
      outputTruePeakDbtp: -1.02,
      targetDifferenceDb: -1.2,
      targetDeviationCompliant: "PassedWithWarnings",
      frameCountMatch: "Passed",
      sampleDurationOutput: 12012,
      metadataPreservation: "PassedWithWarnings",
      timingAlignment: "NotChecked",
      verificationStatus: "PassedWithWarnings",
      warnings: [
        "Some non-critical source metadata tags were omitted in the output file",
        "Output loudness deviation of -1.20 dB from target -12.0 LUFS",
      ],
    }),
    completedOutput: {
      passId: `job_1:${SOURCE_PATH}`,
      path: OUTPUT_PATH,
      fingerprint: OUTPUT_FP,
      sourceFingerprint: SOURCE_FP,
      targetLufs: -12,
      ceilingDbtp: -1,
      mode: "PreserveDynamics",
    },
  });
  return { ...track, source: { ...track.source, fileName: "night-drive.wav", fingerprint: SOURCE_FP } };
}

/** The source lasts 12.000 s, the output 12.012 s. */
function answerWaveform(request: GetWaveformArgs): Envelope {
  return request.path === OUTPUT_PATH ? envelopeFor(request, 12012, 0.95) : envelopeFor(request, 12000, 0.5);
}

function mount(
  tracks: readonly LibraryTrack[],
  getWaveform: (request: GetWaveformArgs) => Envelope = answerWaveform,
): TestContext {
  ctx = testContext({
    handlers: {
      get_waveform: (args) => getWaveform(args as unknown as GetWaveformArgs),
      cancel_waveform: () => null,
    },
  });
  ctx.store.set({ tracks, selectedTrackId: tracks[0]!.id, waveformTrackId: tracks[0]!.id });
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
const byTestId = (id: string) => $(`[data-testid="${id}"]`);
const text = (id: string) => byTestId(id)?.textContent ?? null;
const click = (element: Element | null) =>
  act(() => {
    element!.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true }));
  });
const key = (target: EventTarget, name: string) =>
  act(() => {
    target.dispatchEvent(new KeyboardEvent("keydown", { key: name, bubbles: true, cancelable: true }));
  });
const flush = () =>
  act(async () => {
    await new Promise((resolve) => setTimeout(resolve, 0));
  });

describe("Track Inspector of a processed track", () => {
  it("shows identity, measurements, plan and verification, and drives the lane and the comparison", async () => {
    const c = mount([processedTrack()]);
    const waveformCalls = () => c.backend.callsOf("get_waveform") as unknown as GetWaveformArgs[];
    const cancels = () => c.backend.callsOf("cancel_waveform").map((args) => args.requestId);

    // ---- Identity ----
    const inspector = byTestId("track-inspector")!;
    expect(inspector.dataset.trackId).toBe(SOURCE_PATH);
    expect(inspector.querySelector("h2")?.textContent).toBe("Track Inspector");
    expect(text("inspector-title")).toBe("Night Drive");
    expect(inspector.textContent).not.toContain("Unknown Artist");
    expect(text("inspector-path")).toBe("\\\\nas\\music\\night-drive.wav");

    // ---- Source parameters, collapsed ----
    const sourceSection = byTestId("inspector-source") as HTMLDetailsElement;
    expect(sourceSection.open).toBe(false);
    expect(sourceSection.querySelector("summary")?.textContent).toBe("Source Parameters");
    expect(sourceSection.textContent).toContain("Format:WAV (pcm_s16le • 16-bit)");
    expect(sourceSection.textContent).toContain("Sample Rate:44100 Hz");
    expect(sourceSection.textContent).toContain("Channels:Stereo (2)");
    expect(sourceSection.textContent).toContain("Duration:0:03");
    expect(sourceSection.textContent).toContain("File Size:1.0 KB");
    expect(sourceSection.textContent).toContain("Fingerprint:aaaaaaaaaa...");

    // ---- Loudness against the plan's target ----
    const loudness = byTestId("inspector-loudness")!;
    expect(loudness.querySelector("h3")?.textContent).toBe("Loudness Measurements (BS.1770-4)");
    expect(loudness.textContent).toContain("DJ Loudness vs Target");
    expect(byTestId("inspector-meter")?.dataset.fill).toBe("52");
    expect(byTestId("inspector-meter-target")?.getAttribute("title")).toBe("Target: -12.0 LUFS");
    expect(byTestId("inspector-meter-target")?.style.left).toBe("50%");
    expect(loudness.textContent).toContain("DJ Loudness:-11.60 LUFS");
    expect(text("inspector-true-peak")).toBe("+0.78 dBTP");
    expect(byTestId("inspector-true-peak")?.classList.contains("value--over")).toBe(true);
    expect(loudness.querySelector("details summary")?.textContent).toBe("More measurements");
    expect(loudness.textContent).toContain("Integrated:-14.20 LUFS");
    expect(loudness.textContent).toContain("Short-Term Maximum:-9.10 LUFS");
    expect(loudness.textContent).toContain("Sample Peak:0.00 dBFS");

    // ---- Plan, collapsed ----
    const planSection = byTestId("inspector-plan") as HTMLDetailsElement;
    expect(planSection.open).toBe(false);
    expect(planSection.querySelector("summary")?.textContent).toBe("Proposed Processing Plan");
    expect(planSection.textContent).toContain("Mode:Preserve Dynamics");
    expect(planSection.textContent).toContain("Applied Gain:-1.80 dB");
    expect(planSection.querySelector(".value--amber")?.textContent).toBe("-1.80 dB");
    expect(planSection.textContent).toContain("Capped by true-peak ceiling: 1.2 dB shortfall");
    expect(planSection.textContent).toContain("Re-encoding Required:No (Bitstream/PCM)");

    // ---- Verification ----
    const verificationSection = byTestId("inspector-verification")!;
    expect(verificationSection.querySelector("h3")?.textContent).toBe("Independent Output Verification");
    const badge = (check: string) =>
      verificationSection.querySelector<HTMLElement>(`[data-testid="verification-badge"][data-check="${check}"]`)!;
    expect([badge("loudness").textContent, badge("loudness").dataset.tone]).toEqual([
      "⚠ Short of the Target as Planned (-1.20 LU)",
      "amber",
    ]);
    expect([badge("ceiling").textContent, badge("ceiling").dataset.tone]).toEqual([
      "✓ Ceiling Preserved (-1.00 dBTP)",
      "cyan",
    ]);
    expect(verificationSection.textContent).toContain("Output DJ Loudness:-13.20 LUFS");
    expect(verificationSection.textContent).toContain("Output True Peak:-1.02 dBTP Passed");
    expect(badge("truePeak").dataset.tone).toBe("green");
    expect(verificationSection.textContent).toContain("Frame Count:12012 frames (Matched)");
    expect([badge("metadata").textContent, badge("metadata").dataset.tone]).toEqual(["Passed, with notes", "amber"]);
    expect(verificationSection.textContent).toContain("Timing Alignment:—");
    expect(badge("timing").dataset.tone).toBe("muted");
    // The status is the track's verdict: the tag warning makes it more than the planned shortfall.
    expect([badge("status").textContent, badge("status").dataset.tone]).toEqual(["Verified, with notes", "amber"]);
    expect(byTestId("inspector-reason")?.textContent).toBe("Tags differ: a secondary field or the cover was not kept");
    expect(byTestId("inspector-warnings")?.textContent).toBe(
      "Some non-critical source metadata tags were omitted in the output file",
    );
    expect(byTestId("inspector-notes")?.textContent).toBe("Output loudness deviation of -1.20 dB from target -12.0 LUFS");

    // ---- Inline lane: one request for the source, then the output in After mode ----
    expect(text("waveform-caption")).toBe("Reading waveform locally…");
    await flush();
    expect(waveformCalls().map((args) => args.path)).toEqual([SOURCE_PATH]);
    expect(text("waveform-caption")).toBe(
      "12.00 s · Stereo: L / R · ±1.00 amplitude · Overview envelope; audio unchanged",
    );
    expect(byTestId("waveform-lane")?.querySelector('[data-testid="waveform-canvas-before"]')).not.toBeNull();
    click(byTestId("waveform-fit"));
    expect(byTestId("waveform-fit")?.textContent).toBe("Reset amplitude");
    expect(text("waveform-caption")).toBe(
      "12.00 s · Stereo: L / R · ±0.50 amplitude (display zoom) · Overview envelope; audio unchanged",
    );
    click(byTestId("waveform-mode-after"));
    await flush();
    expect(waveformCalls().map((args) => args.path)).toEqual([SOURCE_PATH, OUTPUT_PATH]);
    expect(byTestId("waveform-lane")?.querySelector("strong")?.textContent).toBe("After · Processed output");
    const outputColor = byTestId("waveform-lane")
      ?.querySelector('[data-testid="waveform-canvas-after"]')
      ?.getAttribute("data-color");
    expect(outputColor).toMatch(/^#/);
    expect(text("waveform-caption")).toContain("±0.95 amplitude (display zoom) · Overview envelope; actual output file");
    // Re-rendering the same file asks nothing more.
    act(() => c.store.set({ targetLufs: -11 }));
    await flush();
    expect(waveformCalls()).toHaveLength(2);

    // ---- Comparison dialog ----
    const compare = inspector.querySelector<HTMLButtonElement>('[data-testid="inspector-compare"]')!;
    expect(compare.textContent).toBe("Compare waveforms");
    compare.focus();
    click(compare);
    const dialog = byTestId("compare-dialog")!;
    expect(dialog.getAttribute("aria-modal")).toBe("true");
    expect(dialog.contains(document.activeElement)).toBe(true);
    // Modal's focus trap: Shift+Tab from the dialog itself goes to its last
    // control, Tab there wraps to the first ("Close"), Shift+Tab back again.
    const shiftTab = (target: EventTarget) =>
      act(() => {
        target.dispatchEvent(new KeyboardEvent("keydown", { key: "Tab", shiftKey: true, bubbles: true, cancelable: true }));
      });
    shiftTab(document.activeElement!);
    const lastControl = document.activeElement;
    expect(lastControl !== dialog && dialog.contains(lastControl)).toBe(true);
    key(lastControl!, "Tab");
    expect(document.activeElement).toBe(byTestId("compare-close"));
    shiftTab(document.activeElement!);
    expect(document.activeElement).toBe(lastControl);
    expect(dialog.querySelector("h2")?.textContent).toBe("Waveform comparison");
    expect(text("compare-close")).toBe("Close");
    expect(dialog.textContent).toContain("Reading audio locally…");
    expect(text("waveform-caption")).toBe("Preview decoding paused while processing or comparing.");

    await flush();
    await flush();
    const dialogCalls = waveformCalls().slice(2);
    expect(dialogCalls.map((args) => args.path)).toEqual([SOURCE_PATH, OUTPUT_PATH]);
    expect(dialogCalls[0]!.requestId).toBe(dialogCalls[1]!.requestId);
    expect(dialogCalls[0]!.requestId).toMatch(/^[0-9a-f-]{36}$/);
    // The lane made no request while the dialog was open.
    expect(waveformCalls()).toHaveLength(4);

    expect(dialog.textContent).not.toContain("Reading audio locally…");
    expect(text("compare-subtitle")).toBe(
      "night-drive.wav · Actual decoded audio · shared amplitude scale ±1.00 · alignment not verified",
    );
    expect(dialog.textContent).toContain("Output pass: Preserve Dynamics, target -12.0 LUFS, ceiling -1.0 dBTP.");
    expect(dialog.textContent).not.toContain("This output belongs to previous processing settings.");
    expect(dialog.textContent).toContain("Integrated -14.20 LUFS · DJ loudness -11.60 LUFS · true peak +0.78 dBTP");
    expect(dialog.textContent).toContain("Decoded duration: 12.000 s · Envelope bin: 256.0 ms");
    expect(text("compare-output-duration")).toBe(
      "Decoded duration: 12.012 s · Envelope bin: 256.0 ms · Source and output durations differ; no stretching or trimming applied.",
    );
    expect(dialog.querySelector('[data-testid="waveform-canvas-before"]')?.getAttribute("data-channels")).toBe("2");
    // The output has one colour: the lane's After colour is the dialog's output colour.
    expect(dialog.querySelector('[data-testid="waveform-canvas-after"]')?.getAttribute("data-color")).toBe(outputColor);
    expect(text("compare-footer")).toContain("Overview envelope only. Zoom does not add sample detail.");
    expect(text("compare-footer")).toContain("Some non-critical source metadata tags were omitted in the output file");

    // Zoom, pan and the window label.
    expect(text("compare-window")).toBe("00:00.000 – 00:12.012");
    expect(byTestId("compare-earlier")?.hasAttribute("disabled")).toBe(true);
    key(dialog, "+");
    expect(byTestId("compare-zoom-2")?.getAttribute("aria-pressed")).toBe("true");
    expect(text("compare-window")).toBe("00:00.000 – 00:06.006");
    key(dialog, "ArrowRight");
    expect(text("compare-window")).toBe("00:00.601 – 00:06.607");
    click(byTestId("compare-zoom-8"));
    for (let i = 0; i < 5; i += 1) click(byTestId("compare-later"));
    // Pan 1 at zoom 8: the last eighth of the longer file (12.012 s − 1.5015 s).
    expect(text("compare-window")).toMatch(/^00:10\.51[01] – 00:12\.012$/);
    expect(byTestId("compare-later")?.hasAttribute("disabled")).toBe(true);
    act(() => {
      const wheel = new WheelEvent("wheel", { deltaY: 100, bubbles: true, cancelable: true });
      // happy-dom's WheelEvent leaves out the modifier keys.
      Object.defineProperty(wheel, "ctrlKey", { value: true });
      dialog.dispatchEvent(wheel);
      expect(wheel.defaultPrevented).toBe(true);
    });
    expect(byTestId("compare-zoom-4")?.getAttribute("aria-pressed")).toBe("true");
    click(byTestId("compare-zoom-1"));
    expect(text("compare-window")).toBe("00:00.000 – 00:12.012");
    // Keys pressed faster than the page renders each count.
    act(() => {
      for (const name of ["+", "+", "ArrowRight"]) {
        dialog.dispatchEvent(new KeyboardEvent("keydown", { key: name, bubbles: true, cancelable: true }));
      }
    });
    expect(byTestId("compare-zoom-4")?.getAttribute("aria-pressed")).toBe("true");
    expect(text("compare-window")).toBe("00:00.901 – 00:03.904");
    click(byTestId("compare-zoom-1"));

    // The cursor read-out; at the source's end its bin reads "—".
    expect(byTestId("compare-cursor-readout")).toBeNull();
    const slider = byTestId("compare-inspect-time") as HTMLInputElement;
    act(() => {
      slider.value = "1";
      slider.dispatchEvent(new Event("input", { bubbles: true }));
    });
    const cursorAt = Number(slider.value);
    expect(text("compare-cursor-readout")).toContain("Cursor: 00:0");
    expect(text("compare-cursor-readout")).toContain(
      `Source bin sample peak: ${(20 * Math.log10(0.5)).toFixed(1)} dBFS`,
    );
    expect(text("compare-cursor-readout")).toContain(
      `Output bin sample peak: ${(20 * Math.log10(0.95)).toFixed(1)} dBFS`,
    );
    expect(cursorAt).toBeGreaterThan(0);

    // Escape closes the dialog (not the inspector), cancels its id and gives focus back.
    key(document.activeElement ?? dialog, "Escape");
    expect(byTestId("compare-dialog")).toBeNull();
    expect(byTestId("track-inspector")).not.toBeNull();
    expect(cancels()).toContain(dialogCalls[0]!.requestId);
    expect(document.activeElement).toBe(compare);
    await flush();
    // The lane resumes: its output envelope was kept, so nothing is asked again.
    expect(text("waveform-caption")).toContain("Overview envelope; actual output file");

    // ---- Closing the inspector keeps the lane ----
    key(document, "Escape");
    expect(byTestId("track-inspector")).toBeNull();
    expect(c.store.get().selectedTrackId).toBeNull();
    expect(c.store.get().waveformTrackId).toBe(SOURCE_PATH);
    expect(byTestId("waveform-lane")).not.toBeNull();

    act(() => c.store.set({ selectedTrackId: SOURCE_PATH }));
    click(byTestId("inspector-close"));
    expect(byTestId("track-inspector")).toBeNull();
  });

  it("pauses the lane while processing and shows a lane error with a retry", async () => {
    let fail = true;
    const track = processedTrack();
    const c = testContext({
      handlers: {
        get_waveform: (args) => {
          if (fail) throw new Error("File changed; re-import or reprocess before previewing");
          return answerWaveform(args as unknown as GetWaveformArgs);
        },
        cancel_waveform: () => null,
      },
    });
    ctx = c;
    c.store.set({ tracks: [track], waveformTrackId: track.id, processing: true });
    act(() =>
      render(
        <AppContextValue.Provider value={c}>
          <LibraryScreen />
        </AppContextValue.Provider>,
        root,
      ),
    );
    await flush();
    expect(text("waveform-caption")).toBe("Preview decoding paused while processing or comparing.");
    expect(c.backend.callsOf("get_waveform")).toHaveLength(0);

    act(() => c.store.set({ processing: false }));
    await flush();
    // The error text, then its retry button.
    expect(text("waveform-caption")).toBe("File changed; re-import or reprocess before previewingRetry waveform");
    expect(byTestId("waveform-retry")?.textContent).toBe("Retry waveform");
    expect(c.backend.callsOf("get_waveform")).toHaveLength(1);
    fail = false;
    click(byTestId("waveform-retry"));
    await flush();
    expect(c.backend.callsOf("get_waveform")).toHaveLength(2);
    expect(text("waveform-caption")).toBe(
      "12.00 s · Stereo: L / R · ±1.00 amplitude · Overview envelope; audio unchanged",
    );
  });
});
