// The script bridge to the desktop shell (WebKit message handlers) and the
// one global entry point through which the shell pushes events and channel
// messages back: `window.__lumetraReceive`.
//
// Everything here runs on the page's single script thread. Handlers are called
// synchronously from `__lumetraReceive`, in the order the shell delivers them.

/** What `postMessage` of a WebKit message handler with a reply looks like. */
export interface ScriptMessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

export interface ShellBootInfo {
  /** "http://127.0.0.1:PORT/TOKEN/": base of the local media server. */
  mediaBase?: string;
  automation?: boolean;
}

declare global {
  interface Window {
    webkit?: {
      messageHandlers?: {
        lumetra?: ScriptMessageHandler;
        lumetraShell?: ScriptMessageHandler;
      };
    };
    __LUMETRA_SHELL__?: ShellBootInfo;
    __lumetraReceive?: (message: unknown) => void;
  }
}

/** The command handler, or undefined outside the desktop shell. */
export function commandHandler(): ScriptMessageHandler | undefined {
  return typeof window === "undefined" ? undefined : window.webkit?.messageHandlers?.lumetra;
}

/** The shell-services handler, or undefined outside the desktop shell. */
export function shellHandler(): ScriptMessageHandler | undefined {
  return typeof window === "undefined" ? undefined : window.webkit?.messageHandlers?.lumetraShell;
}

/** True inside the desktop shell; false in a plain browser or under Vitest ("simulation"). */
export function isDesktopShell(): boolean {
  return commandHandler() !== undefined;
}

/** The values the shell defines at document start; empty outside the shell. */
export function shellBootInfo(): ShellBootInfo {
  const info = typeof window === "undefined" ? undefined : window.__LUMETRA_SHELL__;
  if (info === null || typeof info !== "object") return {};
  const result: ShellBootInfo = {};
  if (typeof info.mediaBase === "string") result.mediaBase = info.mediaBase;
  if (typeof info.automation === "boolean") result.automation = info.automation;
  return result;
}

// ---- Events ----

/** "app": sent to every listener of the application; "window": to this window only. */
export type EventScope = "app" | "window";

export type EventHandler<T> = (payload: T) => void;

const listeners: Record<EventScope, Map<string, Set<EventHandler<unknown>>>> = {
  app: new Map(),
  window: new Map(),
};

function addListener<T>(scope: EventScope, event: string, handler: EventHandler<T>): () => void {
  installReceiver();
  let set = listeners[scope].get(event);
  if (set === undefined) {
    set = new Set();
    listeners[scope].set(event, set);
  }
  // Wrap so that registering the same function twice yields two independent
  // subscriptions, each removed by its own unsubscribe.
  const entry: EventHandler<unknown> = (payload) => handler(payload as T);
  set.add(entry);
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    const current = listeners[scope].get(event);
    current?.delete(entry);
    if (current !== undefined && current.size === 0) listeners[scope].delete(event);
  };
}

/** Subscribes to an application-wide event. Returns the unsubscribe. */
export function listen<T>(event: string, handler: EventHandler<T>): () => void {
  return addListener("app", event, handler);
}

/** Subscribes to an event sent to this window only (e.g. native drag and drop). */
export function listenWindow<T>(event: string, handler: EventHandler<T>): () => void {
  return addListener("window", event, handler);
}

/** Delivers one event to the listeners of its scope. Used by the receiver and by the simulation. */
export function emitEvent(scope: EventScope, event: string, payload: unknown): void {
  const set = listeners[scope].get(event);
  if (set === undefined) return;
  // Copy: a handler may unsubscribe itself or others while we iterate.
  for (const handler of [...set]) {
    try {
      handler(payload);
    } catch (error) {
      console.error(`Listener of "${event}" failed:`, error);
    }
  }
}

// ---- Progress channels ----

/** The argument value that names a channel to the back end. */
export interface ChannelRef<T> {
  readonly __lumetraChannel: number;
  /** Type marker only; never present at run time. */
  readonly __message?: T;
}

export interface Channel<T> {
  readonly ref: ChannelRef<T>;
  /** Stops delivery; later messages for this id are dropped. Idempotent. */
  dispose(): void;
}

const channels = new Map<number, (message: unknown) => void>();
let nextChannelId = 1;

/**
 * Opens a progress channel. Pass `ref` as the command argument; messages
 * arrive in order through `onMessage`, always before the command's answer.
 * The caller owns the channel and must dispose it when the command ends.
 */
export function createChannel<T>(onMessage: (message: T) => void): Channel<T> {
  installReceiver();
  const id = nextChannelId++;
  channels.set(id, (message) => onMessage(message as T));
  return {
    ref: { __lumetraChannel: id },
    dispose: () => {
      channels.delete(id);
    },
  };
}

/** Delivers one channel message; unknown ids are dropped. */
export function deliverChannelMessage(id: number, message: unknown): void {
  const handler = channels.get(id);
  if (handler === undefined) return;
  try {
    handler(message);
  } catch (error) {
    console.error(`Channel ${id} handler failed:`, error);
  }
}

// ---- The receiver ----

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null;
}

/** Routes one message pushed by the shell. Malformed messages are dropped. */
export function receive(message: unknown): void {
  if (!isRecord(message)) return;
  if (message.kind === "event" && typeof message.event === "string") {
    const scope: EventScope = message.scope === "window" ? "window" : "app";
    emitEvent(scope, message.event, message.payload ?? null);
  } else if (message.kind === "channel" && typeof message.id === "number") {
    deliverChannelMessage(message.id, message.message ?? null);
  }
}

/** Installs `window.__lumetraReceive`. Idempotent; called lazily by every subscriber. */
export function installReceiver(): void {
  if (typeof window === "undefined") return;
  if (window.__lumetraReceive !== receive) window.__lumetraReceive = receive;
}
