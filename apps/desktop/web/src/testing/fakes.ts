// Test doubles shared by the page's tests: an in-memory storage, a scripted
// back end behind the real command wrappers, a scripted shell, and a deferred
// promise for answers that arrive "later".

import type { PageEnvironment } from "../drivers/environment";
import { createApi, type Api, type CommandName } from "../client/commands";
import type { ShellServices } from "../client/shell";
import type { CommandArgs } from "../client/transport";
import { CommandError, errorText } from "../client/transport";
import type { KeyValueStorage } from "../storage/preferences";
import { createAppContext, type AppContext } from "../app/context";

export interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(reason: unknown): void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export interface MemoryStorage extends KeyValueStorage {
  data: Map<string, string>;
}

export function memoryStorage(initial: Record<string, string> = {}): MemoryStorage {
  const data = new Map(Object.entries(initial));
  return {
    data,
    getItem: (key) => data.get(key) ?? null,
    setItem: (key, value) => {
      data.set(key, String(value));
    },
  };
}

export type FakeHandler = (args: CommandArgs) => unknown;

export interface FakeBackend {
  api: Api;
  calls: { name: string; args: CommandArgs }[];
  callsOf(name: CommandName): CommandArgs[];
}

/** Answers of a back end with nothing saved, a default folder and FFmpeg present. */
const DEFAULT_HANDLERS: Partial<Record<CommandName, FakeHandler>> = {
  get_saved_library_session: () => [],
  get_default_output_dir: () => "/home/dj/Music/Lumetra_Normalized",
  get_core_count: () => 8,
  take_startup_notices: () => [],
  check_encoder_availability: () => ({
    ffmpegAvailable: true,
    ffmpegPath: "/usr/bin/ffmpeg",
    nativeFormats: ["wav", "mp3 (PreserveDynamics FrameGain)"],
    ffmpegFormats: ["flac", "aiff", "m4a", "aac", "mp3 (MatchTarget limiter)"],
  }),
  save_library_session: () => null,
};

/**
 * The real command wrappers over a scripted invoke. A handler may return a
 * value or a promise, or throw (the call then rejects like the bridge does).
 */
export function fakeBackend(handlers: Partial<Record<CommandName, FakeHandler>> = {}): FakeBackend {
  const calls: { name: string; args: CommandArgs }[] = [];
  const table: Partial<Record<string, FakeHandler>> = { ...DEFAULT_HANDLERS, ...handlers };
  const api = createApi(async <T,>(name: string, args: CommandArgs = {}): Promise<T> => {
    calls.push({ name, args });
    const handler = table[name];
    if (handler === undefined) throw new CommandError(name, `unexpected command ${name}`);
    try {
      return (await handler(args)) as T;
    } catch (error) {
      throw new CommandError(name, errorText(error));
    }
  });
  return {
    api,
    calls,
    callsOf: (name) => calls.filter((call) => call.name === name).map((call) => call.args),
  };
}

export function fakeShell(overrides: Partial<ShellServices> = {}): ShellServices {
  return {
    closeWindow: async () => {},
    notificationPermission: async () => "granted",
    requestNotificationPermission: async () => "granted",
    notify: async () => {},
    pageReady: async () => {},
    ...overrides,
  };
}

export interface TestContext extends AppContext {
  backend: FakeBackend;
  memory: MemoryStorage;
}

export function testContext(
  options: {
    handlers?: Partial<Record<CommandName, FakeHandler>>;
    stored?: Record<string, string>;
    shell?: Partial<ShellServices>;
    simulation?: boolean;
    environment?: Partial<PageEnvironment>;
  } = {},
): TestContext {
  const backend = fakeBackend(options.handlers);
  const memory = memoryStorage(options.stored);
  const ctx = createAppContext({
    api: backend.api,
    shell: fakeShell(options.shell),
    storage: memory,
    simulation: options.simulation ?? false,
    environment: options.environment,
  });
  return { ...ctx, backend, memory };
}
