// The one transport for back-end commands: the shell bridge inside the
// desktop application, the simulation mock everywhere else.

import { commandHandler } from "./bridge";
import { mockInvoke } from "./mock";

/**
 * A failed command. `message` is the back end's text, unchanged; `toString()`
 * yields that same plain text so that `String(error)` and template strings
 * show what the back end said and nothing more.
 */
export class CommandError extends Error {
  readonly command: string;

  constructor(command: string, text: string) {
    super(text);
    this.name = "CommandError";
    this.command = command;
  }

  override toString(): string {
    return this.message;
  }
}

/** The plain display text of anything a command or a handler threw. */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (typeof error === "object" && error !== null && "message" in error) {
    const message = (error as { message: unknown }).message;
    if (typeof message === "string") return message;
    if (message !== undefined && message !== null) return String(message);
  }
  return String(error);
}

export type CommandArgs = Record<string, unknown>;

/** Drops undefined values so that "absent" reaches the back end as a missing key. */
function cleanArgs(args: CommandArgs): CommandArgs {
  const out: CommandArgs = {};
  for (const [key, value] of Object.entries(args)) {
    if (value !== undefined) out[key] = value;
  }
  return out;
}

/**
 * Invokes a command by name with its camelCase argument object. Resolves to the
 * command's JSON result (null for "nothing"); rejects with a `CommandError`
 * carrying the back end's message.
 */
export async function invoke<T>(name: string, args: CommandArgs = {}): Promise<T> {
  const payload = cleanArgs(args);
  const handler = commandHandler();
  try {
    const result =
      handler !== undefined
        ? await handler.postMessage({ command: name, args: payload })
        : await mockInvoke(name, payload);
    return (result ?? null) as T;
  } catch (error) {
    throw new CommandError(name, errorText(error));
  }
}

/** The signature of `invoke`, so that tests and the simulation can supply their own. */
export type Invoke = <T>(name: string, args?: CommandArgs) => Promise<T>;
