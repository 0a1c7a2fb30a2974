// Window-wide keyboard shortcuts, only with Ctrl (or Cmd) held:
//   O           add files      Shift+O   add a folder      Enter   start processing
// They are ignored while a modal dialog is open and while focus is in a text
// field, text area or selection list, so that typing is never hijacked.

export type ShortcutAction = "addFiles" | "addFolder" | "process";

type KeyLike = Pick<
  KeyboardEvent,
  "key" | "code" | "ctrlKey" | "metaKey" | "shiftKey" | "altKey" | "repeat"
>;

/** The action a key press asks for, ignoring where focus is. */
export function shortcutFor(event: KeyLike): ShortcutAction | null {
  if (!(event.ctrlKey || event.metaKey) || event.altKey || event.repeat) return null;
  if (event.key === "Enter") return "process";
  if (event.key.toLowerCase() === "o" || event.code === "KeyO") {
    return event.shiftKey ? "addFolder" : "addFiles";
  }
  return null;
}

/** Input types that do not take typed text; a focused checkbox or slider does not block shortcuts. */
const NON_TEXT_INPUTS = new Set([
  "button",
  "checkbox",
  "color",
  "file",
  "image",
  "radio",
  "range",
  "reset",
  "submit",
]);

/** True for an element that takes typed text or is a selection list. */
export function isTypingTarget(element: Element | null): boolean {
  if (element === null) return false;
  const tag = element.tagName.toLowerCase();
  if (tag === "textarea" || tag === "select") return true;
  if (tag === "input") {
    const type = (element.getAttribute("type") ?? "text").toLowerCase();
    return !NON_TEXT_INPUTS.has(type);
  }
  return element instanceof HTMLElement && element.isContentEditable;
}

/**
 * True while a modal dialog is open. Every modal of the page marks itself
 * with aria-modal="true" (or is a <dialog> opened with showModal()).
 */
export function isModalOpen(doc: Document): boolean {
  if (doc.querySelector('[aria-modal="true"]') !== null) return true;
  try {
    return doc.querySelector("dialog:modal") !== null;
  } catch {
    return false;
  }
}

export type ShortcutHandlers = Record<ShortcutAction, () => void>;

/** Installs the shortcuts on a window; returns the uninstall. */
export function installShortcuts(target: Window, handlers: ShortcutHandlers): () => void {
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.defaultPrevented) return;
    const action = shortcutFor(event);
    if (action === null) return;
    const doc = target.document;
    if (isModalOpen(doc)) return;
    const focused = event.target instanceof Element ? event.target : doc.activeElement;
    if (isTypingTarget(focused) || isTypingTarget(doc.activeElement)) return;
    // Keep the webview from its own handling (e.g. Ctrl+O "open file").
    event.preventDefault();
    handlers[action]();
  };
  target.addEventListener("keydown", onKeyDown);
  return () => target.removeEventListener("keydown", onKeyDown);
}
