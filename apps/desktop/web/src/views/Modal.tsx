// A modal dialog: traps Tab inside, closes on Escape or a click outside, puts
// focus on its first control and gives focus back to whatever opened it.
// It marks itself aria-modal="true", which is also what pauses the window's
// keyboard shortcuts while it is open.

import type { ComponentChildren } from "preact";
import { useEffect, useRef } from "preact/hooks";

const FOCUSABLE =
  'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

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

  useEffect(() => {
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    // The first control of the content, not the × in the title bar.
    const root = dialog.current;
    const first =
      root?.querySelector<HTMLElement>(`.modal__body :is(${FOCUSABLE})`) ??
      root?.querySelector<HTMLElement>(FOCUSABLE);
    first?.focus();
    return () => {
      if (opener !== null && opener.isConnected) opener.focus();
    };
  }, []);

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === "Escape") {
      event.stopPropagation();
      onCloseRef.current();
      return;
    }
    if (event.key !== "Tab" || dialog.current === null) return;
    const items = [...dialog.current.querySelectorAll<HTMLElement>(FOCUSABLE)];
    if (items.length === 0) return;
    const first = items[0]!;
    const last = items[items.length - 1]!;
    if (event.shiftKey && document.activeElement === first) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && document.activeElement === last) {
      event.preventDefault();
      first.focus();
    }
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
