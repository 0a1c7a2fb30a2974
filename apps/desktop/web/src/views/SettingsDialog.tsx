// The settings dialog: the preferences that are not on the control deck.
// Every change takes effect at once (there is no apply step): the worker count
// and the notifications flag are stored by their actions, the two planning
// switches go through the settings change, which re-plans the library and is
// refused while processing runs (the switches are disabled then).
// The Modal keeps focus inside, closes on Escape, the × button and a click
// outside, focuses the first control and gives focus back to the opener.

import { useEffect, useState } from "preact/hooks";
import {
  changeSettings,
  setNotificationsEnabled,
  setSettingsOpen,
  setWorkerCount,
} from "../app/actions";
import type { NotificationPermission } from "../client/shell";
import { errorText } from "../client/transport";
import {
  AIR_GAPPED_LINE,
  CONCURRENCY_HINT,
  CONCURRENCY_LABEL,
  FRAME_GAIN_HINT,
  FRAME_GAIN_LABEL,
  NOTIFICATION_WARNING,
  NOTIFICATIONS_HINT,
  NOTIFICATIONS_LABEL,
  PLANNING_LOCKED_TITLE,
  REPLAYGAIN_HINT,
  REPLAYGAIN_LABEL,
  SETTINGS_CLOSE_LABEL,
  SETTINGS_DONE,
  SETTINGS_TITLE,
  SHORTCUTS,
  SHORTCUTS_HEADING,
  concurrencyValueText,
  machineCoresText,
} from "../guide/settings";
import { isBatchBusy, workerLimit } from "../state/appState";
import { MIN_WORKER_COUNT } from "../storage/preferences";
import { useApp, useAppState } from "./appContext";
import { Modal } from "./Modal";
import "../styles/guide.css";

export function SettingsDialog() {
  const open = useAppState((s) => s.settingsOpen);
  // The content mounts with the dialog, so that each opening asks for the
  // notification permission afresh and the Modal sees a new opener.
  return open ? <SettingsDialogContent /> : null;
}

/**
 * The notification permission while notifications are enabled: null while
 * disabled or while the answer is pending. A failed question counts as not
 * granted: nothing says a notification would get through.
 */
function useNotificationPermission(enabled: boolean): NotificationPermission | null {
  const { shell } = useApp();
  const [permission, setPermission] = useState<NotificationPermission | null>(null);
  useEffect(() => {
    setPermission(null);
    if (!enabled) return;
    let live = true;
    shell.notificationPermission().then(
      (answer) => {
        if (live) setPermission(answer);
      },
      (error: unknown) => {
        console.warn(`Could not read the notification permission: ${errorText(error)}`);
        if (live) setPermission("denied");
      },
    );
    return () => {
      live = false;
    };
  }, [shell, enabled]);
  return permission;
}

interface SwitchProps {
  id: string;
  testId: string;
  label: string;
  hint: string;
  checked: boolean;
  disabled?: boolean;
  title?: string;
  /** Returns false when the change was refused; the box then shows the kept value. */
  onChange: (checked: boolean) => boolean | void;
}

function SettingSwitch({ id, testId, label, hint, checked, disabled, title, onChange }: SwitchProps) {
  return (
    <div class="settings-field" title={title}>
      <label class="settings-switch" for={id}>
        <input
          id={id}
          type="checkbox"
          class="settings-switch__box"
          data-testid={testId}
          checked={checked}
          disabled={disabled}
          aria-describedby={`${id}-hint`}
          onChange={(event) => {
            const box = event.currentTarget;
            if (onChange(box.checked) === false) box.checked = checked;
          }}
        />
        <span class="settings-switch__label">{label}</span>
      </label>
      <p id={`${id}-hint`} class="settings-field__hint">
        {hint}
      </p>
    </div>
  );
}

/**
 * The warning keeps its place while notifications are enabled: the answer
 * arrives after the dialog has opened, and a line appearing then would move
 * the controls below it (the Done button among them) under the pointer.
 * While the answer is pending, or when it is "granted", the same box is kept
 * invisible instead of being left out.
 */
function NotificationWarning({ permission }: { permission: NotificationPermission | null }) {
  const warned = permission !== null && permission !== "granted";
  return (
    <p
      class={warned ? "settings-warning" : "settings-warning settings-warning--reserved"}
      role="status"
      aria-hidden={!warned}
      data-testid={warned ? "settings-notification-warning" : "settings-notification-warning-reserved"}
    >
      {NOTIFICATION_WARNING}
    </p>
  );
}

function SettingsDialogContent() {
  const ctx = useApp();
  const machineCores = useAppState((s) => s.machineCores);
  const mostWorkers = useAppState(workerLimit);
  const workerCount = useAppState((s) => Math.min(s.workerCount, workerLimit(s)));
  const neutralizeReplayGain = useAppState((s) => s.neutralizeReplayGain);
  const allowFrameGain = useAppState((s) => s.allowFrameGain);
  const notificationsEnabled = useAppState((s) => s.notificationsEnabled);
  const planningLocked = useAppState(isBatchBusy);
  const permission = useNotificationPermission(notificationsEnabled);

  const close = () => setSettingsOpen(ctx, false);
  const lockedTitle = planningLocked ? PLANNING_LOCKED_TITLE : undefined;

  return (
    <Modal
      title={SETTINGS_TITLE}
      closeLabel={SETTINGS_CLOSE_LABEL}
      onClose={close}
      testId="settings-dialog"
      footer={
        <button type="button" class="button button--primary" data-testid="settings-done" onClick={close}>
          {SETTINGS_DONE}
        </button>
      }
    >
      <div class="settings">
        <div class="settings-field">
          <div class="settings-field__head">
            <label for="settings-concurrency" class="settings-field__label">
              {CONCURRENCY_LABEL}
            </label>
            <output
              for="settings-concurrency"
              class="settings-field__value mono"
              data-testid="settings-concurrency-value"
            >
              {concurrencyValueText(workerCount)}
            </output>
          </div>
          <input
            id="settings-concurrency"
            type="range"
            class="settings-range"
            min={MIN_WORKER_COUNT}
            max={mostWorkers}
            step={1}
            value={workerCount}
            aria-valuetext={concurrencyValueText(workerCount)}
            aria-describedby="settings-concurrency-hint"
            data-testid="settings-concurrency"
            onInput={(event) => setWorkerCount(ctx, Number(event.currentTarget.value))}
          />
          <p id="settings-concurrency-hint" class="settings-field__hint">
            {CONCURRENCY_HINT}
            {machineCores !== null && (
              <>
                {" "}
                <span data-testid="settings-concurrency-cores">{machineCoresText(machineCores)}</span>
              </>
            )}
          </p>
        </div>

        <SettingSwitch
          id="settings-replaygain"
          testId="settings-replaygain"
          label={REPLAYGAIN_LABEL}
          hint={REPLAYGAIN_HINT}
          checked={neutralizeReplayGain}
          disabled={planningLocked}
          title={lockedTitle}
          onChange={(checked) => changeSettings(ctx, { neutralizeReplayGain: checked })}
        />
        <SettingSwitch
          id="settings-frame-gain"
          testId="settings-frame-gain"
          label={FRAME_GAIN_LABEL}
          hint={FRAME_GAIN_HINT}
          checked={allowFrameGain}
          disabled={planningLocked}
          title={lockedTitle}
          onChange={(checked) => changeSettings(ctx, { allowFrameGain: checked })}
        />
        <SettingSwitch
          id="settings-notifications"
          testId="settings-notifications"
          label={NOTIFICATIONS_LABEL}
          hint={NOTIFICATIONS_HINT}
          checked={notificationsEnabled}
          onChange={(checked) => setNotificationsEnabled(ctx, checked)}
        />
        {notificationsEnabled && <NotificationWarning permission={permission} />}

        <section class="settings-shortcuts" aria-labelledby="settings-shortcuts-heading">
          <h3 id="settings-shortcuts-heading" class="settings-shortcuts__heading">
            {SHORTCUTS_HEADING}
          </h3>
          <ul class="settings-shortcuts__list">
            {SHORTCUTS.map(({ keys, action }) => (
              <li key={keys} class="settings-shortcuts__row">
                <kbd class="settings-shortcuts__keys">{keys}</kbd> <span>{action}</span>
              </li>
            ))}
          </ul>
        </section>

        <p class="settings-closing">{AIR_GAPPED_LINE}</p>
      </div>
    </Modal>
  );
}
