import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { loadCoreCount } from "../app/startup";
import type { CommandName } from "../client/contract";
import type { ShellServices } from "../client/shell";
import {
  AIR_GAPPED_LINE,
  CONCURRENCY_HINT,
  FRAME_GAIN_HINT,
  NOTIFICATION_WARNING,
  NOTIFICATIONS_HINT,
  REPLAYGAIN_HINT,
} from "../guide/settings";
import { type FakeHandler, testContext, type TestContext } from "../testing/fakes";
import { App } from "./App";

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

const $ = <T extends HTMLElement = HTMLElement>(testId: string) =>
  document.querySelector<T>(`[data-testid="${testId}"]`);

/** Mounts the page and opens the dialog from the header's Settings button, as a user would. */
async function openSettings(
  options: {
    stored?: Record<string, string>;
    shell?: Partial<ShellServices>;
    handlers?: Partial<Record<CommandName, FakeHandler>>;
  } = {},
): Promise<TestContext> {
  ctx = testContext(options);
  const context = ctx;
  act(() => render(<App ctx={context} />, root));
  const opener = $("settings-button")!;
  opener.focus();
  // The permission question is answered asynchronously.
  await act(async () => {
    opener.click();
  });
  return context;
}

function setSlider(value: number) {
  const slider = $<HTMLInputElement>("settings-concurrency")!;
  act(() => {
    slider.value = String(value);
    slider.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

async function toggle(testId: string) {
  await act(async () => {
    $(testId)!.click();
  });
}

describe("settings dialog controls", () => {
  it("shows the worker count as tasks and stores every change at once", async () => {
    const page = await openSettings({ stored: { lumetra_worker_count: "3" } });
    expect($<HTMLInputElement>("settings-concurrency")!.value).toBe("3");
    expect($("settings-concurrency-value")?.textContent).toBe("3 tasks");

    setSlider(1);
    expect($("settings-concurrency-value")?.textContent).toBe("1 task");
    expect(page.store.get().workerCount).toBe(1);
    expect(page.memory.data.get("lumetra_worker_count")).toBe("1");

    setSlider(2);
    expect($("settings-concurrency-value")?.textContent).toBe("2 tasks");
    expect(page.memory.data.get("lumetra_worker_count")).toBe("2");
  });

  it("offers one worker per core of the machine, as the back end counts them", async () => {
    const page = await openSettings({
      stored: { lumetra_worker_count: "3" },
      handlers: { get_core_count: () => 16 },
    });
    // Until the back end has answered: 8, and no word about the machine.
    const slider = $<HTMLInputElement>("settings-concurrency")!;
    expect(slider.max).toBe("8");
    expect($("settings-concurrency-cores")).toBeNull();

    await act(async () => {
      await loadCoreCount(page);
    });
    expect(slider.max).toBe("16");
    expect($("settings-concurrency-cores")?.textContent).toBe("This machine has 16 cores.");
    setSlider(12);
    expect($("settings-concurrency-value")?.textContent).toBe("12 tasks");
    expect(page.memory.data.get("lumetra_worker_count")).toBe("12");
  });

  it("changes the two planning switches through a re-plan, without storing them", async () => {
    const page = await openSettings();
    const revision = page.store.get().settingsRevision;

    await toggle("settings-replaygain");
    expect(page.store.get().neutralizeReplayGain).toBe(false);
    await toggle("settings-frame-gain");
    expect(page.store.get().allowFrameGain).toBe(false);
    expect($<HTMLInputElement>("settings-frame-gain")!.checked).toBe(false);
    expect(page.store.get().settingsRevision).toBe(revision + 2);
    expect([...page.memory.data.keys()].some((key) => /replay|frame/i.test(key))).toBe(false);
  });

  it("refuses the planning switches while processing runs", async () => {
    const page = await openSettings();
    act(() => page.store.set({ processing: true }));
    const replayGain = $<HTMLInputElement>("settings-replaygain")!;
    const frameGain = $<HTMLInputElement>("settings-frame-gain")!;
    expect(replayGain.disabled).toBe(true);
    expect(frameGain.disabled).toBe(true);
    // The worker count and notifications stay adjustable.
    expect($<HTMLInputElement>("settings-concurrency")!.disabled).toBe(false);
    expect($<HTMLInputElement>("settings-notifications")!.disabled).toBe(false);

    // A change that gets through anyway (it raced the lock) is refused and undone on screen.
    const revision = page.store.get().settingsRevision;
    act(() => {
      replayGain.checked = false;
      replayGain.dispatchEvent(new Event("change", { bubbles: true }));
    });
    expect(page.store.get().neutralizeReplayGain).toBe(true);
    expect(replayGain.checked).toBe(true);
    expect(page.store.get().settingsRevision).toBe(revision);

    act(() => page.store.set({ processing: false }));
    expect(replayGain.disabled).toBe(false);
  });

  it("stores the notifications flag", async () => {
    const page = await openSettings();
    await toggle("settings-notifications");
    expect(page.store.get().notificationsEnabled).toBe(false);
    expect(page.memory.data.get("lumetra_enable_notifications")).toBe("false");
    await toggle("settings-notifications");
    expect(page.memory.data.get("lumetra_enable_notifications")).toBe("true");
  });

  it("shows the labels, explanations, shortcut table and closing line", async () => {
    await openSettings();
    const dialog = $("settings-dialog")!;
    const text = dialog.textContent ?? "";
    for (const label of [
      "Application Settings",
      "Parallel Analysis Concurrency",
      "Neutralize Existing ReplayGain",
      "Allow MP3 Lossless Frame Gain",
      "Desktop Notifications",
    ]) {
      expect(text).toContain(label);
    }
    for (const hint of [CONCURRENCY_HINT, REPLAYGAIN_HINT, FRAME_GAIN_HINT, NOTIFICATIONS_HINT]) {
      expect(text).toContain(hint);
    }
    expect([...dialog.querySelectorAll(".settings-shortcuts__row")].map((row) => row.textContent)).toEqual([
      "Ctrl+O Import Files",
      "Ctrl+Shift+O Import Folder",
      "Ctrl+Enter Start Batch",
      "↑ / ↓ / Space Row & Select",
    ]);
    expect(text).toContain(AIR_GAPPED_LINE);
    expect(dialog.querySelector('[aria-label="Close Settings Dialog"]')).not.toBeNull();
    expect($("settings-done")?.textContent).toBe("Done");
  });
});

describe("notification permission warning", () => {
  it.each([
    { case: "granted", permission: async () => "granted" as const, warned: false },
    { case: "denied", permission: async () => "denied" as const, warned: true },
    {
      case: "unanswerable",
      permission: async () => {
        throw new Error("notification service unavailable");
      },
      warned: true,
    },
  ])("permission $case: warning shown is $warned", async ({ permission, warned }) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    await openSettings({ shell: { notificationPermission: permission } });
    const warning = $("settings-notification-warning");
    if (warned) expect(warning?.textContent).toBe(NOTIFICATION_WARNING);
    else expect(warning).toBeNull();
  });

  it("keeps its place while the answer is pending, so nothing below it moves", async () => {
    let answer: (permission: "denied") => void = () => {};
    await openSettings({
      shell: { notificationPermission: () => new Promise((resolve) => (answer = resolve)) },
    });
    const reserved = $("settings-notification-warning-reserved");
    expect(reserved?.classList.contains("settings-warning--reserved")).toBe(true);
    expect(reserved?.getAttribute("aria-hidden")).toBe("true");
    expect(reserved?.nextElementSibling?.classList.contains("settings-shortcuts")).toBe(true);

    await act(async () => answer("denied"));
    // The same box is shown: no line is inserted above the controls that follow.
    expect($("settings-notification-warning")).toBe(reserved);
    expect(reserved?.classList.contains("settings-warning--reserved")).toBe(false);
  });

  it("is asked only while notifications are enabled", async () => {
    const permission = vi.fn(async () => "denied" as const);
    await openSettings({
      stored: { lumetra_enable_notifications: "false" },
      shell: { notificationPermission: permission },
    });
    expect(permission).not.toHaveBeenCalled();
    expect($("settings-notification-warning")).toBeNull();

    await toggle("settings-notifications");
    expect(permission).toHaveBeenCalledOnce();
    expect($("settings-notification-warning")?.textContent).toBe(NOTIFICATION_WARNING);
    // It says what to do, not only that they are blocked.
    expect(NOTIFICATION_WARNING).toMatch(/allow Lumetra under Settings → Notifications/);
    expect(NOTIFICATION_WARNING).toMatch(/start a notification daemon/);

    await toggle("settings-notifications");
    expect($("settings-notification-warning")).toBeNull();
  });
});

describe("settings dialog focus", () => {
  it("focuses the first control and keeps Tab inside the dialog", async () => {
    await openSettings();
    const dialog = $("settings-dialog")!;
    expect(dialog.getAttribute("aria-modal")).toBe("true");
    expect(document.activeElement).toBe($("settings-concurrency"));

    const done = $("settings-done")!;
    done.focus();
    act(() => {
      done.dispatchEvent(new KeyboardEvent("keydown", { key: "Tab", bubbles: true, cancelable: true }));
    });
    const closeButton = dialog.querySelector<HTMLElement>('[aria-label="Close Settings Dialog"]')!;
    expect(document.activeElement).toBe(closeButton);
    act(() => {
      closeButton.dispatchEvent(
        new KeyboardEvent("keydown", { key: "Tab", shiftKey: true, bubbles: true, cancelable: true }),
      );
    });
    expect(document.activeElement).toBe(done);
  });

  it.each([
    { way: "Done", close: () => $("settings-done")!.click() },
    {
      way: "the close button",
      close: () => $("settings-dialog")!.querySelector<HTMLElement>('[aria-label="Close Settings Dialog"]')!.click(),
    },
    {
      way: "Escape",
      close: () =>
        document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })),
    },
    {
      way: "a click outside",
      close: () =>
        document.querySelector(".modal-backdrop")!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true })),
    },
  ])("closes with $way and gives focus back to the Settings button", async ({ close }) => {
    const page = await openSettings();
    act(close);
    expect($("settings-dialog")).toBeNull();
    expect(page.store.get().settingsOpen).toBe(false);
    expect(document.activeElement).toBe($("settings-button"));
  });

  it("stays open on a click inside it", async () => {
    await openSettings();
    act(() => {
      $("settings-concurrency-value")!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
    });
    expect($("settings-dialog")).not.toBeNull();
  });
});
