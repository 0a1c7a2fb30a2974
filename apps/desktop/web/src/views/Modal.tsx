// A modal dialog: traps Tab inside, closes on Escape or a click outside, puts
// focus on its first control and gives focus back to whatever opened it.
// It marks itself aria-modal="true", which is also what pauses the window's
// keyboard shortcuts while it is open. Dialogs with a layout of their own
// (the waveform comparison) use its focus handling: trapTab, useDialogFocus.

import type { ComponentChildren, RefObject } from "preact";
import { useEffect, useRef } from "preact/hooks";

const FOCUSABLE =
  'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

/**
 * The focus trap of a modal dialog, for a Tab keydown inside `root`: Tab on
 * the last control goes to the first, Shift+Tab on the first to the last,
 * and from the dialog itself (or from outside it) into it; with no control
 * at all focus stays where it is.
 */
export function trapTab(event: KeyboardEvent, root: HTMLElement): void {
  const items = [...root.querySelectorAll<HTMLElement>(FOCUSABLE)];
  if (items.length === 0) {
    event.preventDefault();
    return;
  }
  const first = items[0]!;
  const last = items[items.length - 1]!;
  const active = document.activeElement;
  const inside = active instanceof Node && root.contains(active) && active !== root;
  if (event.shiftKey && (!inside || active === first)) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && (!inside || active === last)) {
    event.preventDefault();
    first.focus();
  }
}

/**
 * Moves focus into a modal dialog when it opens (to what `initial` picks in
 * it) and gives it back to whatever had it when the dialog closes.
 */
export function useDialogFocus<T extends HTMLElement>(
  dialog: RefObject<T>,
  initial: (root: T) => HTMLElement | null | undefined,
): void {
  useEffect(() => {
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const root = dialog.current;
    if (root !== null) initial(root)?.focus();
    return () => {
      if (opener !== null && opener.isConnected) opener.focus();
    };
  }, []);
}

/** The first control of a modal's content, not the × in its title bar. */
function firstControl(root: HTMLElement): HTMLElement | null {
  return root.querySelector<HTMLElement>(`.modal__body :is(${FOCUSABLE})`) ?? root.querySelector<HTMLElement>(FOCUSABLE);
}

export interface ModalProps {
  title: string;
  onClose: () => void;
  children: ComponentChildren;
  footer?: ComponentChildren;
  /** Label of the × button. */
  closeLabel?: string;
  testId?: string;
}

let nextTitleId = 1;

export function Modal({ title, onClose, children, footer, closeLabel, testId }: ModalProps) {
  const dialog = useRef<HTMLDivElement>(null);
  const titleId = useRef(`modal-title-${nextTitleId++}`);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;

  useDialogFocus(dialog, firstControl);

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === "Escape") {
      event.stopPropagation();
      onCloseRef.current();
      return;
    }
    if (event.key === "Tab" && dialog.current !== null) trapTab(event, dialog.current);
  };

  return (
    <div
      class="modal-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onCloseRef.current();
      }}
    >
      <div
        ref={dialog}
        class="modal"
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId.current}
        data-testid={testId}
        onKeyDown={onKeyDown}
      >
        <div class="modal__head">
          <h2 id={titleId.current} class="modal__title">
            {title}
          </h2>
          <button
            type="button"
            class="icon-button"
            aria-label={closeLabel ?? "Close"}
            title={closeLabel ?? "Close"}
            onClick={() => onCloseRef.current()}
          >
            ×
          </button>
        </div>
        <div class="modal__body">{children}</div>
        {footer !== undefined && <div class="modal__foot">{footer}</div>}
      </div>
    </div>
  );
}
