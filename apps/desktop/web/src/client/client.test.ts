import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createChannel, installReceiver, isDesktopShell, listen, listenWindow } from "./bridge";
import { COMMAND_NAMES, createApi } from "./commands";
import { convertFileSrc, shell } from "./shell";
import { CommandError, errorText, invoke, type CommandArgs } from "./transport";
import { sourceFile } from "../testing/records";
import type { AnalysisResult, ProcessingPlan, TrackItemDto } from "./types";

type Reply = (message: unknown) => Promise<unknown>;

/** Installs a fake WebKit bridge; returns the messages each handler received. */
function installBridge(commands: Reply, shellOps: Reply = async () => null) {
  const sent: unknown[] = [];
  const shellSent: unknown[] = [];
  window.webkit = {
    messageHandlers: {
      // Like the shell: the call arrives as JSON text and the answer leaves as JSON text.
      lumetra: {
        postMessage: async (message) => {
          const call: unknown = JSON.parse(message as string);
          sent.push(call);
          const result = await commands(call);
          return JSON.stringify(result ?? null);
        },
      },
      lumetraShell: {
        postMessage: (message) => {
          shellSent.push(message);
          return shellOps(message);
        },
      },
    },
  };
  return { sent, shellSent };
}

function push(message: unknown) {
  window.__lumetraReceive?.(message);
}

afterEach(() => {
  delete window.webkit;
  delete window.__LUMETRA_SHELL__;
});

describe("invoke over the shell bridge", () => {
  it("posts the command name with its arguments, leaving out undefined ones", async () => {
    const { sent } = installBridge(async () => "/music/out");
    expect(isDesktopShell()).toBe(true);

    const result = await invoke<string>("pick_folder_dialog", { initialDir: undefined, other: null });

    expect(result).toBe("/music/out");
    expect(sent).toEqual([{ command: "pick_folder_dialog", args: { other: null } }]);
    expect(Object.keys((sent[0] as { args: object }).args)).toEqual(["other"]);
  });

  it("answers null for a command that returns nothing", async () => {
    installBridge(async () => undefined);
    await expect(invoke("end_job_session")).resolves.toBeNull();
  });

  it.each([
    ["a plain string", "Job session mismatch: requested a, active b", "Job session mismatch: requested a, active b"],
    ["an Error", new Error("Cancelled"), "Cancelled"],
    ["an object with a message", { message: "Directory does not exist: /x" }, "Directory does not exist: /x"],
    ["a number", 42, "42"],
  ])("normalises a rejection with %s to its plain text", async (_label, rejection, text) => {
    installBridge(() => Promise.reject(rejection));
    const error = await invoke("start_processing_track").catch((e: unknown) => e);
    expect(error).toBeInstanceOf(CommandError);
    expect((error as CommandError).message).toBe(text);
    expect((error as CommandError).command).toBe("start_processing_track");
    expect(String(error)).toBe(text);
    expect(errorText(error)).toBe(text);
  });
});

describe("simulation transport", () => {
  it("answers the start-up calls without a bridge and refuses heavy work with text", async () => {
    expect(isDesktopShell()).toBe(false);
    await expect(invoke<string>("get_default_output_dir")).resolves.toMatch(/Lumetra_Normalized$/);
    await expect(invoke("get_saved_library_session")).resolves.toEqual([]);
    const error = await invoke("analyze_track", { path: "/a.wav" }).catch(errorText);
    expect(error).toBe("analyze_track is not available in simulation mode");
  });
});

describe("pushed messages", () => {
  beforeEach(() => installReceiver());

  it("routes channel messages by id, in order, and drops them after dispose", () => {
    const first: unknown[] = [];
    const second: unknown[] = [];
    const a = createChannel<number>((m) => first.push(m));
    const b = createChannel<number>((m) => second.push(m));
    expect(a.ref.__lumetraChannel).not.toBe(b.ref.__lumetraChannel);

    push({ kind: "channel", id: a.ref.__lumetraChannel, message: 1 });
    push({ kind: "channel", id: b.ref.__lumetraChannel, message: 10 });
    push({ kind: "channel", id: a.ref.__lumetraChannel, message: 2 });
    a.dispose();
    push({ kind: "channel", id: a.ref.__lumetraChannel, message: 3 });
    push({ kind: "channel", id: 987654, message: 4 });

    expect(first).toEqual([1, 2]);
    expect(second).toEqual([10]);
    b.dispose();
  });

  it("delivers events to the listeners of their scope until unsubscribed", () => {
    const app: unknown[] = [];
    const win: unknown[] = [];
    const stopApp = listen<number>("shutdown-delayed", (n) => app.push(n));
    const stopWin = listenWindow<number>("shutdown-delayed", (n) => win.push(n));

    push({ kind: "event", event: "shutdown-delayed", payload: 2, scope: "app" });
    push({ kind: "event", event: "shutdown-delayed", payload: 3, scope: "window" });
    stopApp();
    stopApp(); // a second call is harmless
    push({ kind: "event", event: "shutdown-delayed", payload: 4, scope: "app" });
    push({ kind: "event", event: "shutdown-complete", payload: null, scope: "window" });
    stopWin();
    push({ kind: "event", event: "shutdown-delayed", payload: 5, scope: "window" });

    expect(app).toEqual([2]);
    expect(win).toEqual([3]);
  });

  it("keeps delivering to other listeners when one throws, and ignores malformed messages", () => {
    const received: unknown[] = [];
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const stopBad = listen("lumetra://import-progress", () => {
      throw new Error("view bug");
    });
    const stopGood = listen("lumetra://import-progress", (p) => received.push(p));

    for (const junk of [null, 7, "event", { kind: "event" }, { kind: "channel", id: "1" }, { kind: "other" }]) {
      push(junk);
    }
    push({ kind: "event", event: "lumetra://import-progress", payload: { completed: 1 }, scope: "app" });

    expect(received).toEqual([{ completed: 1 }]);
    expect(error).toHaveBeenCalledTimes(1);
    stopBad();
    stopGood();
  });
});

describe("command wrappers", () => {
  const source = sourceFile("/music/a.flac");
  const analysis = { schemaVersion: "1.0.0" } as AnalysisResult;
  const plan = { sourceFileId: source.id } as ProcessingPlan;
  const tracks = [{ id: "/music/a.flac" }] as TrackItemDto[];
  const channel = { __lumetraChannel: 7 };
  const api = (() => {
    const calls: { name: string; args: CommandArgs }[] = [];
    const wrapped = createApi(async <T,>(name: string, args: CommandArgs = {}) => {
      calls.push({ name, args });
      return null as T;
    });
    return { calls, wrapped };
  })();
  const w = api.wrapped;

  // Each wrapper, the command it names and the exact argument object it sends.
  const cases: [string, () => Promise<unknown>, Record<string, unknown>][] = [
    ["probe_file", () => w.probeFile("/a.wav"), { path: "/a.wav" }],
    ["analyze_track", () => w.analyzeTrack("/a.wav"), { path: "/a.wav" }],
    [
      "generate_processing_plan",
      () =>
        w.generateProcessingPlan({
          sourceFile: source,
          analysis,
          targetLufs: -12,
          ceilingDbtp: -1,
          mode: "MatchTarget",
          destinationDir: "/out",
          allowFrameGain: false,
          neutralizeReplayGain: true,
        }),
      {
        sourceFile: source,
        analysis,
        targetLufs: -12,
        ceilingDbtp: -1,
        mode: "MatchTarget",
        destinationDir: "/out",
        allowFrameGain: false,
        neutralizeReplayGain: true,
      },
    ],
    [
      "discover_files",
      () => w.discoverFiles({ paths: ["/m"], recursive: true, requestId: "lm-import-1" }),
      { paths: ["/m"], recursive: true, requestId: "lm-import-1" },
    ],
    [
      "discover_files_stream",
      () => w.discoverFilesStream({ paths: ["/m"], recursive: true, requestId: "r", onProgress: channel }),
      { paths: ["/m"], recursive: true, requestId: "r", onProgress: channel },
    ],
    ["resolve_demo_fixtures", () => w.resolveDemoFixtures(), {}],
    ["pick_files_dialog", () => w.pickFilesDialog(), {}],
    ["pick_folder_dialog", () => w.pickFolderDialog("/start"), { initialDir: "/start" }],
    [
      "pick_file_dialog",
      () => w.pickFileDialog({ title: "Export", save: true, suggestedName: "a.xml", extensions: ["xml"] }),
      { title: "Export", save: true, suggestedName: "a.xml", extensions: ["xml"] },
    ],
    ["save_text_file", () => w.saveTextFile("/r/a.csv", "a,b\n"), { path: "/r/a.csv", text: "a,b\n" }],
    ["read_dj_collection", () => w.readDjCollection("/m/set.xml"), { path: "/m/set.xml" }],
    [
      "export_for_dj_software",
      () => w.exportForDjSoftware({ format: "m3u8", destination: "/out", targetLufs: -9, musicRoots: [], tracks: [] }),
      { format: "m3u8", destination: "/out", targetLufs: -9, musicRoots: [], tracks: [] },
    ],
    ["open_folder_in_explorer", () => w.openFolderInExplorer("/out", true), { folderPath: "/out", createIfMissing: true }],
    ["get_default_output_dir", () => w.getDefaultOutputDir(), {}],
    ["get_core_count", () => w.getCoreCount(), {}],
    ["take_startup_notices", () => w.takeStartupNotices(), {}],
    ["check_encoder_availability", () => w.checkEncoderAvailability(), {}],
    ["get_saved_library_session", () => w.getSavedLibrarySession(), {}],
    ["save_library_session", () => w.saveLibrarySession(tracks), { tracks }],
    ["clear_library_session", () => w.clearLibrarySession(), {}],
    ["remove_library_track", () => w.removeLibraryTrack("/a.wav"), { trackId: "/a.wav" }],
    ["start_job_session", () => w.startJobSession("job_1"), { jobId: "job_1" }],
    ["end_job_session", () => w.endJobSession(), {}],
    [
      "start_processing_track",
      () => w.startProcessingTrack({ plan, sourcePath: "/a.wav", jobId: "job_1", replaceOutdated: true }),
      { plan, sourcePath: "/a.wav", jobId: "job_1", replaceOutdated: true },
    ],
    [
      "plan_output_paths",
      () =>
        w.planOutputPaths({ sourcePaths: ["/m/a.wav"], destinationDir: "/out", layout: "KeepFolderStructure", musicRoots: ["/m"] }),
      { sourcePaths: ["/m/a.wav"], destinationDir: "/out", layout: "KeepFolderStructure", musicRoots: ["/m"] },
    ],
    [
      "classify_existing_outputs",
      () => w.classifyExistingOutputs([{ plan, sourcePath: "/a.wav" }]),
      { items: [{ plan, sourcePath: "/a.wav" }] },
    ],
    [
      "summarize_batch_level",
      () => w.summarizeBatchLevel([{ id: "/a.wav", plan }]),
      { tracks: [{ id: "/a.wav", plan }] },
    ],
    ["cancel_processing", () => w.cancelProcessing(), {}],
    ["reset_cancel_flag", () => w.resetCancelFlag(), {}],
    ["cancel_analysis", () => w.cancelAnalysis(), {}],
    ["reset_cancel_analysis_flag", () => w.resetCancelAnalysisFlag(), {}],
    ["set_taskbar_progress", () => w.setTaskbarProgress(40, "Normal"), { progress: 40, status: "Normal" }],
    [
      "get_waveform",
      () => w.getWaveform({ path: "/a.wav", fingerprint: "f".repeat(64), requestId: "u1" }),
      { path: "/a.wav", fingerprint: "f".repeat(64), requestId: "u1" },
    ],
    ["cancel_waveform", () => w.cancelWaveform("u1"), { requestId: "u1" }],
    ["get_track_artwork", () => w.getTrackArtwork("/a.wav"), { path: "/a.wav" }],
  ];

  it("checks every shorthand once, each calling a described command", () => {
    const names = cases.map(([name]) => name);
    expect(new Set(names).size).toBe(names.length);
    expect(COMMAND_NAMES).toEqual(expect.arrayContaining(names));
    // Besides `call`, one case per shorthand. A command needs no shorthand: `call` reaches it.
    expect(Object.keys(w).filter((key) => key !== "call")).toHaveLength(cases.length);
  });

  it("calls any command by name with its arguments as given", async () => {
    api.calls.length = 0;
    await w.call("cancel_waveform", { requestId: "u2" });
    await w.call("end_job_session");
    expect(api.calls).toEqual([
      { name: "cancel_waveform", args: { requestId: "u2" } },
      { name: "end_job_session", args: {} },
    ]);
  });

  it.each(cases)("%s sends its exact argument keys", async (name, call, args) => {
    api.calls.length = 0;
    await call();
    expect(api.calls).toHaveLength(1);
    expect(api.calls[0]!.name).toBe(name);
    expect(api.calls[0]!.args).toEqual(args);
  });

  it("sends absent optional arguments as missing keys through the real transport", async () => {
    const { sent } = installBridge(async () => null);
    const real = createApi();
    await real.pickFolderDialog();
    await real.setTaskbarProgress(undefined, "None");
    await real.generateProcessingPlan({
      sourceFile: source,
      analysis,
      targetLufs: -9,
      ceilingDbtp: -1.5,
      mode: "PreserveDynamics",
      destinationDir: "/out",
    });
    const args = sent.map((m) => (m as { args: Record<string, unknown> }).args);
    expect(args[0]).toEqual({});
    expect(args[1]).toEqual({ status: "None" });
    expect(Object.keys(args[2]!)).not.toContain("allowFrameGain");
    expect(Object.keys(args[2]!)).not.toContain("neutralizeReplayGain");
  });
});

describe("shell services", () => {
  it("posts each operation to the shell handler", async () => {
    const { shellSent } = installBridge(async () => null, async (message) => {
      const op = (message as { op: string }).op;
      return op === "notification_permission" ? "denied" : op.includes("permission") ? "granted" : null;
    });
    await shell.closeWindow();
    expect(await shell.notificationPermission()).toBe("denied");
    expect(await shell.requestNotificationPermission()).toBe("granted");
    await shell.notify("Lumetra: Batch Complete", "All 3 tracks verified.");
    expect(shellSent).toEqual([
      { op: "close_window" },
      { op: "notification_permission" },
      { op: "request_notification_permission" },
      { op: "notify", title: "Lumetra: Batch Complete", body: "All 3 tracks verified." },
    ]);
  });

  it("rejects with the shell's text, and outside the shell without posting", async () => {
    installBridge(async () => null, () => Promise.reject("window is gone"));
    await expect(shell.closeWindow().catch(errorText)).resolves.toBe("window is gone");
    delete window.webkit;
    await expect(shell.closeWindow()).rejects.toBeInstanceOf(CommandError);
    await expect(shell.notificationPermission()).resolves.toBe("denied");
  });

  it("turns a local path into an address of the shell's media server", () => {
    window.__LUMETRA_SHELL__ = { mediaBase: "http://127.0.0.1:4312/tok/", automation: false };
    expect(convertFileSrc("/music/A & B #1.flac")).toBe(
      "http://127.0.0.1:4312/tok/media?path=%2Fmusic%2FA%20%26%20B%20%231.flac",
    );
    window.__LUMETRA_SHELL__ = { mediaBase: "http://127.0.0.1:4312/tok" };
    expect(convertFileSrc("C:\\x.wav")).toBe("http://127.0.0.1:4312/tok/media?path=C%3A%5Cx.wav");
  });
});
