// Services of the desktop shell itself (window, notifications, local media),
// as opposed to back-end commands.

import { shellBootInfo, shellHandler } from "./bridge";
import { CommandError, errorText } from "./transport";

export type NotificationPermission = "granted" | "denied";

async function shellCall<T>(op: string, extra: Record<string, unknown> = {}): Promise<T> {
  const handler = shellHandler();
  if (handler === undefined) {
    throw new CommandError(op, "Not available outside the Lumetra desktop application");
  }
  try {
    return ((await handler.postMessage({ op, ...extra })) ?? null) as T;
  } catch (error) {
    throw new CommandError(op, errorText(error));
  }
}

function asPermission(value: unknown): NotificationPermission {
  return value === "granted" ? "granted" : "denied";
}

export interface ShellServices {
  /** Asks the window to close; the back end then runs its safe shutdown. */
  closeWindow(): Promise<void>;
  notificationPermission(): Promise<NotificationPermission>;
  requestNotificationPermission(): Promise<NotificationPermission>;
  /** Rejects with the shell's text when the notification cannot be shown. */
  notify(title: string, body: string): Promise<void>;
  /**
   * Tells the shell that the page has started (its session restored): files
   * opened with the program before then arrive now, as a drop on the window.
   */
  pageReady(): Promise<void>;
}

export const shell: ShellServices = {
  async closeWindow() {
    await shellCall<null>("close_window");
  },
  async notificationPermission() {
    // Outside the shell there is nobody to notify: report "denied" instead of failing.
    if (shellHandler() === undefined) return "denied";
    return asPermission(await shellCall<unknown>("notification_permission"));
  },
  async requestNotificationPermission() {
    if (shellHandler() === undefined) return "denied";
    return asPermission(await shellCall<unknown>("request_notification_permission"));
  },
  async notify(title, body) {
    await shellCall<null>("notify", { title, body });
  },
  async pageReady() {
    if (shellHandler() === undefined) return;
    await shellCall<null>("page_ready");
  },
};

/**
 * The address under which the webview may load a local audio file. Only files
 * the library knows are served; the `<audio>` element needs
 * `crossOrigin = "anonymous"`. Outside the shell there is no media server and
 * the result is a relative address that loads nothing.
 */
export function convertFileSrc(path: string): string {
  let base = shellBootInfo().mediaBase ?? "";
  if (base !== "" && !base.endsWith("/")) base += "/";
  return `${base}media?path=${encodeURIComponent(path)}`;
}

/** True when the shell runs under end-to-end automation. */
export function isAutomation(): boolean {
  return shellBootInfo().automation === true;
}
