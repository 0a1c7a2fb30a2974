// Texts of the settings dialog, shared with the Guide's Settings chapter so
// that the manual always names the controls exactly as the dialog shows them.

export const SETTINGS_TITLE = "Application Settings";
export const SETTINGS_CLOSE_LABEL = "Close Settings Dialog";
export const SETTINGS_DONE = "Done";

export const CONCURRENCY_LABEL = "Parallel Analysis Concurrency";
export const CONCURRENCY_HINT =
  "Controls bounded parallel analysis and batch export workers (1 up to the machine's cores) to balance speed and disk I/O.";
export const REPLAYGAIN_LABEL = "Neutralize Existing ReplayGain";
export const REPLAYGAIN_HINT =
  "Strips obsolete ReplayGain tags during output encode so DJ hardware will not double-amplify normalized tracks.";
export const FRAME_GAIN_LABEL = "Allow MP3 Lossless Frame Gain";
export const FRAME_GAIN_HINT =
  "Adjusts MP3 volume losslessly via MPEG global_gain frame headers in Preserve Dynamics mode without re-encoding audio.";
export const NOTIFICATIONS_LABEL = "Desktop Notifications";
export const NOTIFICATIONS_HINT =
  "Show an OS notification when background batch processing finishes while Lumetra is minimized or in the background.";
export const NOTIFICATION_WARNING =
  "Desktop notifications cannot be shown: no notification service answers on this desktop session. On GNOME, KDE Plasma, Xfce or Cinnamon, allow Lumetra under Settings → Notifications and turn off Do Not Disturb; on a bare window manager, start a notification daemon such as dunst or mako.";
/** Tooltip of the two planning switches while they cannot change. */
export const PLANNING_LOCKED_TITLE = "Cannot change planning settings while processing is active";

export const SHORTCUTS_HEADING = "Keyboard Shortcuts";
export const SHORTCUTS: readonly { keys: string; action: string }[] = [
  { keys: "Ctrl+O", action: "Import Files" },
  { keys: "Ctrl+Shift+O", action: "Import Folder" },
  { keys: "Ctrl+Enter", action: "Start Batch" },
  { keys: "↑ / ↓ / Space", action: "Row & Select" },
];

export const AIR_GAPPED_LINE =
  "Local-First Air-Gapped Mode: Zero telemetry or audio data leaves your machine.";

/** The most the worker setting offers, as the dialog says it: "This machine has 16 cores." */
export function machineCoresText(cores: number): string {
  return `This machine has ${cores} ${cores === 1 ? "core" : "cores"}.`;
}

/** The worker count as the dialog shows it: "1 task", "4 tasks". */
export function concurrencyValueText(count: number): string {
  return `${count} ${count === 1 ? "task" : "tasks"}`;
}
