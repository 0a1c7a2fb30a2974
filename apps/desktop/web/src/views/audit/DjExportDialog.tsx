// "Export for DJ software...": the DJ program to hand the processed copies to, then the
// platform's save (or folder) dialog; what was written stays on screen.

import { useState } from "preact/hooks";
import { DJ_FORMATS, exportForDjSoftware } from "../../app/djSoftware";
import type { DjExportFormat } from "../../client/contract";
import { useApp } from "../appContext";
import { Modal } from "../Modal";
import "../../styles/library.css";

export const DJ_EXPORT_TITLE = "Export for DJ Software";

export function DjExportDialog({ onClose }: { onClose: () => void }) {
  const ctx = useApp();
  const [format, setFormat] = useState<DjExportFormat>("rekordbox");
  const [busy, setBusy] = useState(false);
  const [lines, setLines] = useState<string[]>([]);
  return (
    <Modal title={DJ_EXPORT_TITLE} onClose={onClose} testId="dj-export-dialog">
      <p class="dialog-text">
        Points the DJ program at the processed copies, with the cue points, loops and beat grids of
        the tracks imported from its collection, and the playlists they came from.
      </p>
      <fieldset class="dj-export__formats">
        {DJ_FORMATS.map((entry) => (
          <label key={entry.format} class="dj-export__format">
            <input
              type="radio"
              name="dj-export-format"
              data-testid="dj-export-format"
              value={entry.format}
              checked={format === entry.format}
              onChange={() => setFormat(entry.format)}
            />
            {entry.label}
          </label>
        ))}
      </fieldset>
      {lines.length > 0 && (
        <ul class="dj-export__result" data-testid="dj-export-result">
          {lines.map((line) => (
            <li key={line} class="mono">
              {line}
            </li>
          ))}
        </ul>
      )}
      <div class="dialog-actions">
        <button type="button" class="button" data-testid="dj-export-close" onClick={onClose}>
          Close
        </button>
        <button
          type="button"
          class="button button--primary"
          data-testid="dj-export-confirm"
          disabled={busy}
          onClick={() => {
            setBusy(true);
            void exportForDjSoftware(ctx, format).then((result) => {
              setBusy(false);
              if (result !== null) setLines(result);
            });
          }}
        >
          Export…
        </button>
      </div>
    </Modal>
  );
}
