// The destination folder as text: typed or pasted, or picked with the native
// folder dialog. Applying goes through the settings change like every other
// setting (trimmed, ignored when empty, refused while processing).

import { useRef, useState } from "preact/hooks";
import { changeSettings, chooseDestinationFolder } from "../../app/actions";
import { useApp, useAppState } from "../appContext";
import { Modal } from "../Modal";
import "../../styles/library.css";

export const DESTINATION_DIALOG_TITLE = "Change Destination Folder";

export function DestinationDialog({ onClose }: { onClose: () => void }) {
  const ctx = useApp();
  const current = useAppState((s) => s.destinationDir);
  const [value, setValue] = useState(current);
  const input = useRef<HTMLInputElement>(null);
  const trimmed = value.trim();

  // What the field holds now: an Apply that follows the last keystroke before the dialog drew
  // it again must not apply the text of the drawing before.
  const apply = () => {
    const text = (input.current?.value ?? value).trim();
    if (text === "") return;
    if (text === ctx.store.get().destinationDir || changeSettings(ctx, { destinationDir: text })) {
      onClose();
    }
  };

  return (
    <Modal title={DESTINATION_DIALOG_TITLE} onClose={onClose} testId="destination-dialog">
      <form
        class="destination-form"
        onSubmit={(event) => {
          event.preventDefault();
          apply();
        }}
      >
        <label class="destination-form__label" for="destination-input">
          Output folder
        </label>
        <input
          ref={input}
          id="destination-input"
          type="text"
          class="text-input mono"
          value={value}
          spellcheck={false}
          autocomplete="off"
          data-testid="destination-input"
          onInput={(event) => setValue((event.currentTarget as HTMLInputElement).value)}
        />
        <p class="muted destination-form__hint">
          Processed copies are written here; source files are only ever read.
        </p>
        <div class="dialog-actions">
          <button
            type="button"
            class="button"
            data-testid="destination-browse"
            onClick={() => {
              onClose();
              void chooseDestinationFolder(ctx);
            }}
          >
            Browse...
          </button>
          <button type="button" class="button" onClick={onClose}>
            Cancel
          </button>
          <button
            type="submit"
            class="button button--primary"
            disabled={trimmed === ""}
            data-testid="destination-apply"
          >
            Apply
          </button>
        </div>
      </form>
    </Modal>
  );
}
