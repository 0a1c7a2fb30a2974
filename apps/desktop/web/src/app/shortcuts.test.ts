import { afterEach, describe, expect, it, vi } from "vitest";
import { installShortcuts, shortcutFor, type ShortcutAction } from "./shortcuts";

const key = (init: KeyboardEventInit) =>
  new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init });

describe("shortcutFor", () => {
  it.each([
    [{ key: "o", ctrlKey: true }, "addFiles"],
    [{ key: "o", metaKey: true }, "addFiles"],
    [{ key: "O", ctrlKey: true, shiftKey: true }, "addFolder"],
    [{ key: "O", metaKey: true, shiftKey: true }, "addFolder"],
    [{ key: "Enter", ctrlKey: true }, "process"],
    [{ key: "Enter", metaKey: true }, "process"],
    [{ key: "o" }, null],
    [{ key: "Enter" }, null],
    [{ key: "o", ctrlKey: true, altKey: true }, null],
    [{ key: "o", ctrlKey: true, repeat: true }, null],
    [{ key: "p", ctrlKey: true }, null],
  ] as [KeyboardEventInit, ShortcutAction | null][])("%j -> %s", (init, action) => {
    expect(shortcutFor(key(init))).toBe(action);
  });
});

describe("installed shortcuts", () => {
  const handlers = { addFiles: vi.fn(), addFolder: vi.fn(), process: vi.fn() };
  let uninstall = () => {};

  afterEach(() => {
    uninstall();
    document.body.innerHTML = "";
    Object.values(handlers).forEach((h) => h.mockReset());
  });

  function setup(html: string) {
    document.body.innerHTML = html;
    uninstall = installShortcuts(window, handlers);
  }

  function press(target: Element, init: KeyboardEventInit) {
    const event = key(init);
    target.dispatchEvent(event);
    return event;
  }

  it("runs the action and keeps the webview from handling the key", () => {
    setup("<button id='b'>x</button>");
    const event = press(document.getElementById("b")!, { key: "o", ctrlKey: true });
    expect(handlers.addFiles).toHaveBeenCalledOnce();
    expect(event.defaultPrevented).toBe(true);
  });

  it.each([
    ["the library filter", "<input id='f' type='search'>"],
    ["a plain text field", "<input id='f'>"],
    ["a number field", "<input id='f' type='number'>"],
    ["a text area", "<textarea id='f'></textarea>"],
    ["a selection list", "<select id='f'><option>a</option></select>"],
    ["an editable element", "<div id='f' contenteditable='true'>x</div>"],
  ])("does nothing while typing in %s", (_name, html) => {
    setup(html);
    const field = document.getElementById("f") as HTMLElement;
    field.focus();
    const event = press(field, { key: "o", ctrlKey: true });
    press(field, { key: "Enter", ctrlKey: true });
    expect(handlers.addFiles).not.toHaveBeenCalled();
    expect(handlers.process).not.toHaveBeenCalled();
    expect(event.defaultPrevented).toBe(false);
  });

  it("still works from a checkbox or a slider", () => {
    setup("<input id='c' type='checkbox'><input id='r' type='range'>");
    press(document.getElementById("c")!, { key: "Enter", ctrlKey: true });
    press(document.getElementById("r")!, { key: "O", ctrlKey: true, shiftKey: true });
    expect(handlers.process).toHaveBeenCalledOnce();
    expect(handlers.addFolder).toHaveBeenCalledOnce();
  });

  it("does nothing while a modal dialog is open", () => {
    setup("<div role='dialog' aria-modal='true'><button id='done'>Done</button></div>");
    press(document.getElementById("done")!, { key: "Enter", ctrlKey: true });
    press(document.body, { key: "o", ctrlKey: true });
    expect(handlers.process).not.toHaveBeenCalled();
    expect(handlers.addFiles).not.toHaveBeenCalled();
  });

  it("stops after uninstall", () => {
    setup("");
    uninstall();
    press(document.body, { key: "o", ctrlKey: true });
    expect(handlers.addFiles).not.toHaveBeenCalled();
  });
});
