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

/** The shell answers a text call with the result as JSON text. */
function parseAnswer(answer: unknown): unknown {
  return typeof answer === "string" ? (JSON.parse(answer) as unknown) : answer;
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
    // In the shell, the call and its answer cross as JSON text: a library of thousands of
    // tracks is one string to copy instead of an object graph to rebuild on both sides.
    const result =
      handler !== undefined
        ? parseAnswer(await handler.postMessage(JSON.stringify({ command: name, args: payload })))
        : await mockInvoke(name, payload);
    return (result ?? null) as T;
  } catch (error) {
    throw new CommandError(name, errorText(error));
  }
}

/** The signature of `invoke`, so that tests and the simulation can supply their own. */
export type Invoke = <T>(name: string, args?: CommandArgs) => Promise<T>;
