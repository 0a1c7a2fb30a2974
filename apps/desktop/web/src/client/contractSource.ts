// Writes the TypeScript module of the command description (contract.json):
// one type per record, one argument record per command, the table from
// command name to its arguments and answer, the names and the modes. The
// module is client/contract.ts; `npm run contract` (part of the build) writes
// it and contract.test.ts fails while it is stale.

export interface Schema {
  type?: string | string[];
  enum?: string[];
  properties?: Record<string, Schema>;
  required?: string[];
  items?: Schema | Schema[];
  anyOf?: Schema[];
  $ref?: string;
  channel?: Schema;
  description?: string;
  minItems?: number;
  maxItems?: number;
}

export interface CommandEntry {
  mode: "sync" | "async";
  description?: string;
  args: Schema;
  answer: Schema;
  mediaPaths?: string[];
}

export interface Contract {
  records: Record<string, Schema>;
  commands: Record<string, CommandEntry>;
}

const RECORD_REF = "#/records/";

const PRIMITIVES: Record<string, string> = {
  string: "string",
  number: "number",
  integer: "number",
  boolean: "boolean",
  null: "null",
  array: "unknown[]",
  object: "Record<string, unknown>",
};

function pascalCase(name: string): string {
  return name
    .split("_")
    .map((word) => word.charAt(0).toUpperCase() + word.slice(1))
    .join("");
}

/** The argument record's type name of a command: "probe_file" → "ProbeFileArgs". */
export function argsTypeName(command: string): string {
  return `${pascalCase(command)}Args`;
}

function union(types: string[]): string {
  return [...new Set(types)].join(" | ");
}

function element(type: string): string {
  return /[|&]/.test(type) ? `(${type})` : type;
}

function docComment(text: string | undefined, indent: string): string {
  if (text === undefined) return "";
  return `${indent}/** ${text} */\n`;
}

function objectBody(schema: Schema, indent: string): string {
  const required = new Set(schema.required ?? []);
  const lines = Object.entries(schema.properties ?? {}).map(
    ([key, property]) =>
      `${docComment(property.description, indent)}${indent}${key}${required.has(key) ? "" : "?"}: ${typeOf(property, indent)};`,
  );
  return lines.join("\n");
}

/** The TypeScript type of a schema. */
export function typeOf(schema: Schema, indent = ""): string {
  if (schema.$ref !== undefined) {
    if (!schema.$ref.startsWith(RECORD_REF)) throw new Error(`unsupported $ref ${schema.$ref}`);
    return schema.$ref.slice(RECORD_REF.length);
  }
  if (schema.channel !== undefined) return `ChannelRef<${typeOf(schema.channel, indent)}>`;
  if (schema.anyOf !== undefined) return union(schema.anyOf.map((s) => typeOf(s, indent)));
  if (schema.enum !== undefined) return union(schema.enum.map((value) => JSON.stringify(value)));
  const types = schema.type === undefined ? [] : [schema.type].flat();
  if (types.length === 0) return "unknown";
  return union(
    types.map((type) => {
      if (type === "object" && schema.properties !== undefined) {
        const inner = `${indent}  `;
        const body = objectBody(schema, inner);
        return body === "" ? "Record<string, never>" : `{\n${body}\n${indent}}`;
      }
      if (type === "array" && schema.items !== undefined) {
        if (Array.isArray(schema.items)) {
          return `[${schema.items.map((s) => typeOf(s, indent)).join(", ")}]`;
        }
        return `${element(typeOf(schema.items, indent))}[]`;
      }
      const primitive = PRIMITIVES[type];
      if (primitive === undefined) throw new Error(`unsupported type ${type}`);
      return primitive;
    }),
  );
}

function isRecordObject(schema: Schema): boolean {
  return schema.type === "object" && schema.properties !== undefined;
}

function declaration(name: string, schema: Schema): string {
  const doc = docComment(schema.description, "");
  if (isRecordObject(schema) && Object.keys(schema.properties ?? {}).length > 0) {
    return `${doc}export interface ${name} {\n${objectBody(schema, "  ")}\n}`;
  }
  return `${doc}export type ${name} = ${typeOf(schema)};`;
}

/** The text of client/contract.ts. */
export function contractModule(contract: Contract): string {
  const names = Object.keys(contract.commands);
  const parts = [
    "// Generated from contract.json by `npm run contract` (contractSource.ts): do not edit.",
    "// Records exchanged with the back end in their JSON form, and every command's",
    "// arguments and answer. The back end writes every key (absent optional values",
    "// as null) and accepts missing or null optional keys on input.",
    "",
    'import type { ChannelRef } from "./bridge";',
    "",
    "// ---- Records ----",
    "",
    ...Object.entries(contract.records).map(([name, schema]) => `${declaration(name, schema)}\n`),
    "// ---- Arguments of each command ----",
    "",
    ...names.map((name) => `${declaration(argsTypeName(name), contract.commands[name].args)}\n`),
    "// ---- The commands ----",
    "",
    "/** Each command's argument record and answer. */",
    "export interface Commands {",
    ...names.map((name) => {
      const entry = contract.commands[name];
      return `${docComment(entry.description, "  ")}  ${name}: { args: ${argsTypeName(name)}; answer: ${typeOf(entry.answer, "  ")} };`;
    }),
    "}",
    "",
    "export type CommandName = keyof Commands;",
    "",
    "export const COMMAND_NAMES = [",
    ...names.map((name) => `  ${JSON.stringify(name)},`),
    "] as const satisfies readonly CommandName[];",
    "",
    "/** Synchronous commands run on the back end's event thread; asynchronous ones on its workers. */",
    'export const COMMAND_MODES: Readonly<Record<CommandName, "sync" | "async">> = {',
    ...names.map((name) => `  ${name}: ${JSON.stringify(contract.commands[name].mode)},`),
    "};",
    "",
  ];
  return parts.join("\n");
}
