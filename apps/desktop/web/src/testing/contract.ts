// Checks values against the command description (client/contract.json) for the tests: a
// command's answer, a record, a progress message. Objects are checked closed: a key the
// description does not know is an error too, so a field renamed on one side shows up even when
// it is optional.

import Ajv, { type ErrorObject } from "ajv";
import contract from "../client/contract.json";
import type { CommandName } from "../client/contract";

/** The schema with every object that lists its properties closed to other keys. */
function closed(schema: unknown): unknown {
  if (Array.isArray(schema)) return schema.map(closed);
  if (typeof schema !== "object" || schema === null) return schema;
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(schema)) out[key] = closed(value);
  if ("properties" in out && !("additionalProperties" in out)) out.additionalProperties = false;
  return out;
}

const ajv = new Ajv({ strict: false, allErrors: true });
ajv.addSchema(closed(contract) as object, "contract");

function check(pointer: string, value: unknown): string[] {
  const validate = ajv.getSchema(`contract#${pointer}`);
  if (validate === undefined) throw new Error(`the description has nothing at ${pointer}`);
  if (validate(value)) return [];
  return (validate.errors ?? []).map(describe);
}

function describe(error: ErrorObject): string {
  const where = error.instancePath === "" ? "(answer)" : error.instancePath;
  const extra =
    error.keyword === "additionalProperties"
      ? ` "${String((error.params as { additionalProperty: string }).additionalProperty)}"`
      : error.keyword === "enum"
        ? ` ${JSON.stringify((error.params as { allowedValues: unknown }).allowedValues)}`
        : "";
  return `${where} ${error.message ?? error.keyword}${extra}`;
}

/** What is wrong with `value` as the answer of `command`; empty when it fits. */
export function answerErrors(command: CommandName, value: unknown): string[] {
  return check(`/commands/${command}/answer`, value);
}

/** What is wrong with `value` as the arguments of `command`, channels left out. */
export function argsErrors(command: CommandName, value: unknown): string[] {
  return check(`/commands/${command}/args`, value);
}

/** What is wrong with `value` as the record `name`. */
export function recordErrors(name: keyof typeof contract.records, value: unknown): string[] {
  return check(`/records/${name}`, value);
}
