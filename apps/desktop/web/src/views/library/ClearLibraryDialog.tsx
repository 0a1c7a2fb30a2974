// Confirmation before the library session is cleared. "Cancel" comes first
// and takes the focus, so Enter on an accidental open changes nothing.

import { clearLibrary } from "../../app/actions";
import { useApp } from "../appContext";
import { Modal } from "../Modal";
import "../../styles/library.css";

export const CLEAR_DIALOG_TITLE = "Clear Active Library Session";
export const CLEAR_DIALOG_TEXT =
  "Clear all tracks from the library session? " +
  "Converted audio files in your destination folder will remain on disk.";

export function ClearLibraryDialog({ onClose }: { onClose: () => void }) {
  const ctx = useApp();
  return (
    <Modal title={CLEAR_DIALOG_TITLE} onClose={onClose} testId="clear-library-dialog">
      <p class="dialog-text">{CLEAR_DIALOG_TEXT}</p>
      <div class="dialog-actions">
        <button type="button" class="button" data-testid="clear-library-cancel" onClick={onClose}>
          Cancel
        </button>
        <button
          type="button"
          class="button button--danger"
          data-testid="clear-library-confirm"
          onClick={() => {
            onClose();
            clearLibrary(ctx);
          }}
        >
          Clear Library
        </button>
      </div>
    </Modal>
  );
}
