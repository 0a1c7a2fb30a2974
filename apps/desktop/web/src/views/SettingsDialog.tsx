// The settings dialog. Its controls (concurrency, ReplayGain, frame gain,
// notifications, the shortcut table) belong here and are added with the
// settings work; the frame provides the dialog itself.

import { setSettingsOpen } from "../app/actions";
import { useApp, useAppState } from "./appContext";
import { Modal } from "./Modal";

export function SettingsDialog() {
  const ctx = useApp();
  const open = useAppState((s) => s.settingsOpen);
  if (!open) return null;
  const close = () => setSettingsOpen(ctx, false);
  return (
    <Modal
      title="Application Settings"
      closeLabel="Close Settings Dialog"
      onClose={close}
      testId="settings-dialog"
      footer={
        <button type="button" class="button button--primary" onClick={close}>
          Done
        </button>
      }
    >
      <p class="muted">
        Local-First Air-Gapped Mode: Zero telemetry or audio data leaves your machine.
      </p>
    </Modal>
  );
}
