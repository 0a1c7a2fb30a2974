import { afterEach, describe, expect, it, vi } from "vitest";
import { STORAGE_KEYS } from "../storage/preferences";
import { deferred, testContext, type TestContext } from "../testing/fakes";
import { track } from "../testing/records";
import { chooseDestination, closeWindow } from "./actions";
import { trackToDto } from "./session";
import { startApp, UNLOAD_CONFIRMATION, type RunningApp } from "./startup";

let running: RunningApp | undefined;

function start(ctx: TestContext): RunningApp {
  running = startApp(ctx, window);
  return running;
}

afterEach(() => {
  running?.dispose();
  running = undefined;
  vi.useRealTimers();
});

/** The paths of every import that reached the back end's discovery. */
function importedPaths(ctx: TestContext): unknown[] {
  return ctx.backend.callsOf("discover_files_stream").map((args) => args.paths);
}

function push(event: string, payload: unknown, scope: "app" | "window") {
  window.__lumetraReceive?.({ kind: "event", event, payload, scope });
}

describe("start-up calls", () => {
  it("adopts the back end's default destination when none was stored", async () => {
    const ctx = testContext({ stored: { [STORAGE_KEYS.destinationDir]: "   " } });
    await start(ctx).ready;
    expect(ctx.store.get().destinationDir).toBe("/home/dj/Music/Lumetra_Normalized");
    expect(ctx.store.get().encoderAvailability?.ffmpegAvailable).toBe(true);
    expect(ctx.store.get().sessionLoaded).toBe(true);
  });

  it("keeps a stored destination", async () => {
    const ctx = testContext({ stored: { [STORAGE_KEYS.destinationDir]: "/mnt/usb/Out" } });
    await start(ctx).ready;
    expect(ctx.store.get().destinationDir).toBe("/mnt/usb/Out");
  });

  it("keeps a destination chosen before the default answer arrives", async () => {
    const answer = deferred<string>();
    const ctx = testContext({ handlers: { get_default_output_dir: () => answer.promise } });
    const app = start(ctx);
    expect(chooseDestination(ctx, "  /chosen  ")).toBe(true);
    answer.resolve("/home/dj/Music/Lumetra_Normalized");
    await app.ready;
    expect(ctx.store.get().destinationDir).toBe("/chosen");
    expect(ctx.memory.data.get(STORAGE_KEYS.destinationDir)).toBe("/chosen");
  });

  it.each([
    // cores, stored count, the cores taken, the count used
    [16, "12", 16, 12],
    [16, null, 16, 4],
    [2, "12", 2, 2],
    [2, null, 2, 2],
  ])("offers as many workers as the machine's %i cores (stored %s)", async (cores, stored, limit, count) => {
    const ctx = testContext({
      stored: stored === null ? {} : { [STORAGE_KEYS.workerCount]: stored },
      handlers: { get_core_count: () => cores },
    });
    await start(ctx).ready;
    expect(ctx.store.get()).toMatchObject({ machineCores: limit, workerCount: count });
    // The stored count stays as it was: on a machine with more cores it is used again.
    expect(ctx.memory.data.get(STORAGE_KEYS.workerCount) ?? null).toBe(stored);
  });

  it("only logs failures of all four calls", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const fail = () => {
      throw "Database error: unable to open";
    };
    const ctx = testContext({
      handlers: {
        get_saved_library_session: fail,
        get_default_output_dir: fail,
        check_encoder_availability: fail,
        get_core_count: fail,
      },
    });
    await start(ctx).ready;
    expect(error).toHaveBeenCalledTimes(4);
    expect(ctx.store.get()).toMatchObject({
      destinationDir: "",
      encoderAvailability: null,
      machineCores: null,
      sessionLoaded: true,
      tracks: [],
    });
  });

  it("tells the user once that the library database was reset", async () => {
    const text =
      "The library database could not be read and was reset: saved analyses and the saved library start empty. The damaged file was kept as /d/library.db.corrupt-1.";
    const ctx = testContext({ handlers: { take_startup_notices: () => [text] } });
    await start(ctx).ready;
    expect(ctx.store.get().notice?.text).toBe(text);
    expect(ctx.backend.callsOf("take_startup_notices")).toHaveLength(1);
    // Asked after the restore, which adds notices of its own.
    const names = ctx.backend.calls.map((call) => call.name);
    expect(names.indexOf("take_startup_notices")).toBeGreaterThan(names.indexOf("get_saved_library_session"));
  });

  it("drops answers that arrive after the page was torn down", async () => {
    const answer = deferred<string>();
    const ctx = testContext({ handlers: { get_default_output_dir: () => answer.promise } });
    const app = start(ctx);
    app.dispose();
    answer.resolve("/late");
    await app.ready;
    expect(ctx.store.get().destinationDir).toBe("");
  });
});

describe("shutdown events", () => {
  it("show the banner count on either scope and clear it on completion", async () => {
    const ctx = testContext();
    await start(ctx).ready;
    push("shutdown-delayed", 1, "app");
    expect(ctx.store.get().shutdownWaitingCount).toBe(1);
    push("shutdown-delayed", 3, "window");
    expect(ctx.store.get().shutdownWaitingCount).toBe(3);
    push("shutdown-complete", null, "window");
    expect(ctx.store.get().shutdownWaitingCount).toBeNull();
    push("shutdown-delayed", 2, "window");
    push("shutdown-complete", null, "app");
    expect(ctx.store.get().shutdownWaitingCount).toBeNull();
  });

  it("ignores a malformed count", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const ctx = testContext();
    await start(ctx).ready;
    push("shutdown-delayed", "two", "app");
    expect(ctx.store.get().shutdownWaitingCount).toBeNull();
  });
});

describe("native drag and drop", () => {
  it("highlights while hovering and imports the dropped paths", async () => {
    const ctx = testContext();
    await start(ctx).ready;
    push("lumetra://drag-over", { paths: [] }, "window");
    expect(ctx.store.get().dragActive).toBe(true);
    push("lumetra://drag-leave", null, "window");
    expect(ctx.store.get().dragActive).toBe(false);
    push("lumetra://drag-over", { paths: ["/m/House"] }, "window");
    push("lumetra://drag-drop", { paths: ["/m/House", 5] }, "window");
    expect(ctx.store.get().dragActive).toBe(false);
    await vi.waitFor(() => expect(importedPaths(ctx)).toEqual([["/m/House"]]));
  });

  it("ignores drops while processing runs or a batch is starting", async () => {
    const ctx = testContext();
    await start(ctx).ready;
    for (const flags of [{ processing: true }, { batchStarting: true }]) {
      ctx.store.set({ processing: false, batchStarting: false, ...flags });
      push("lumetra://drag-drop", { paths: ["/m/a.wav", "/m/b.wav"] }, "window");
      expect(ctx.store.get().importStatus.busy).toBe(false);
    }
    ctx.store.set({ processing: false, batchStarting: false });
    push("lumetra://drag-drop", { paths: ["/m/a.wav", "/m/b.wav"] }, "window");
    expect(ctx.store.get().importStatus.busy).toBe(true);
    await vi.waitFor(() => expect(importedPaths(ctx)).toEqual([["/m/a.wav", "/m/b.wav"]]));
  });

  it("does not treat an app-wide event of that name as a drop", async () => {
    const ctx = testContext();
    await start(ctx).ready;
    push("lumetra://drag-drop", { paths: ["/m/a.wav"] }, "app");
    expect(ctx.store.get().importStatus.busy).toBe(false);
    expect(importedPaths(ctx)).toEqual([]);
  });
});

describe("files opened with the program", () => {
  it("asks for them only after the saved session was adopted, then imports them beside it", async () => {
    const saved = deferred<unknown>();
    let readyCalls = 0;
    const ctx = testContext({
      handlers: { get_saved_library_session: () => saved.promise },
      shell: {
        pageReady: async () => {
          readyCalls += 1;
          // The shell answers by handing the opened files over as a drop.
          push("lumetra://drag-drop", { paths: ["/m/Opened.flac"] }, "window");
        },
      },
    });
    const app = start(ctx);
    await Promise.resolve();
    expect(readyCalls).toBe(0);
    saved.resolve([trackToDto(track("/m/Saved.wav"))]);
    await app.ready;
    await vi.waitFor(() => expect(importedPaths(ctx)).toEqual([["/m/Opened.flac"]]));
    expect(readyCalls).toBe(1);
    expect(ctx.store.get().tracks.map((t) => t.source.fileName)).toContain("Saved.wav");
  });
});

describe("keyboard shortcuts", () => {
  const press = (init: KeyboardEventInit) =>
    window.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init }));

  it("Ctrl+O and Ctrl+Shift+O open the dialogs and import the choice", async () => {
    const ctx = testContext({
      handlers: {
        pick_files_dialog: () => ["/m/a.wav", "/m/b.flac"],
        pick_folder_dialog: () => "/m/Techno",
      },
    });
    await start(ctx).ready;
    press({ key: "o", ctrlKey: true });
    await vi.waitFor(() => expect(importedPaths(ctx)).toEqual([["/m/a.wav", "/m/b.flac"]]));
    press({ key: "O", ctrlKey: true, shiftKey: true });
    await vi.waitFor(() =>
      expect(importedPaths(ctx)).toEqual([["/m/a.wav", "/m/b.flac"], ["/m/Techno"]]),
    );
    expect(ctx.backend.callsOf("pick_folder_dialog")).toEqual([{}]);
  });

  it("writes dialog failures to the recent-activity line", async () => {
    const ctx = testContext({
      handlers: {
        pick_files_dialog: () => {
          throw "portal not available";
        },
        pick_folder_dialog: () => {
          throw "no display";
        },
      },
    });
    await start(ctx).ready;
    press({ key: "o", metaKey: true });
    await vi.waitFor(() =>
      expect(ctx.store.get().recentActivity).toBe("Could not select files: portal not available"),
    );
    press({ key: "o", metaKey: true, shiftKey: true });
    await vi.waitFor(() =>
      expect(ctx.store.get().recentActivity).toBe("Could not select folder: no display"),
    );
  });

  it("opens no dialog while processing runs", async () => {
    const ctx = testContext({ handlers: { pick_files_dialog: () => ["/m/a.wav"] } });
    await start(ctx).ready;
    ctx.store.set({ processing: true });
    press({ key: "o", ctrlKey: true });
    await Promise.resolve();
    expect(ctx.backend.callsOf("pick_files_dialog")).toEqual([]);
  });
});

describe("page unload", () => {
  const unload = () => {
    const event = new Event("beforeunload", { cancelable: true }) as BeforeUnloadEvent;
    window.dispatchEvent(event);
    return event;
  };

  it("saves the list and asks for confirmation only while processing", async () => {
    const ctx = testContext();
    const app = start(ctx);
    await app.ready;
    ctx.store.set({ tracks: [track("/m/a.wav")] });

    const quiet = unload();
    expect(quiet.defaultPrevented).toBe(false);
    await vi.waitFor(() => expect(ctx.backend.callsOf("save_library_session")).toHaveLength(1));

    ctx.store.set({ processing: true });
    const busy = unload();
    expect(busy.defaultPrevented).toBe(true);
    expect(busy.returnValue).toBe(UNLOAD_CONFIRMATION);
    // The list did not change since the last save: nothing is sent twice.
    await Promise.resolve();
    expect(ctx.backend.callsOf("save_library_session")).toHaveLength(1);
  });
});

describe("closing the desktop window", () => {
  type ShellHooks = Window & { __lumetraBeforeClose?: () => Promise<void> };

  it("offers the shell a hook that resolves once the pending save has reached the back end", async () => {
    const save = deferred<null>();
    const ctx = testContext({ handlers: { save_library_session: () => save.promise } });
    const app = start(ctx);
    await app.ready;
    ctx.store.set({ tracks: [track("/m/a.wav")] }); // a change whose debounced save is still pending

    let closed = false;
    const hook = (window as ShellHooks).__lumetraBeforeClose;
    expect(hook).toBeTypeOf("function");
    void hook!().then(() => (closed = true));
    await vi.waitFor(() => expect(ctx.backend.callsOf("save_library_session")).toHaveLength(1));
    await Promise.resolve();
    expect(closed).toBe(false);
    save.resolve(null);
    await vi.waitFor(() => expect(closed).toBe(true));

    app.dispose();
    running = undefined;
    expect((window as ShellHooks).__lumetraBeforeClose).toBeUndefined();
  });
});

describe("header actions", () => {
  it("shows a failed close as a notice for 4 seconds", async () => {
    vi.useFakeTimers();
    const ctx = testContext({
      shell: {
        closeWindow: async () => {
          throw new Error("window not found");
        },
      },
    });
    await closeWindow(ctx);
    expect(ctx.store.get().notice?.text).toBe("Could not close Lumetra: window not found");
    vi.advanceTimersByTime(3999);
    expect(ctx.store.get().notice).not.toBeNull();
    vi.advanceTimersByTime(1);
    expect(ctx.store.get().notice).toBeNull();
  });

  it("restarts the notice timer when a new notice replaces the old one", () => {
    vi.useFakeTimers();
    const ctx = testContext();
    ctx.notices.show("first");
    vi.advanceTimersByTime(3000);
    ctx.notices.show("second");
    vi.advanceTimersByTime(3000);
    expect(ctx.store.get().notice?.text).toBe("second");
    vi.advanceTimersByTime(1000);
    expect(ctx.store.get().notice).toBeNull();
  });
});
