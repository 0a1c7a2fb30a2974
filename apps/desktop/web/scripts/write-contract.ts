// Writes src/client/contract.ts from src/client/contract.json (`npm run contract`, part of the
// build); the file is rewritten only when its text changes.
import { readFileSync, writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { contractModule, type Contract } from "../src/client/contractSource";

const json = fileURLToPath(new URL("../src/client/contract.json", import.meta.url));
const target = fileURLToPath(new URL("../src/client/contract.ts", import.meta.url));
const text = contractModule(JSON.parse(readFileSync(json, "utf8")) as Contract);
let existing = "";
try {
  existing = readFileSync(target, "utf8");
} catch {
  // not written yet
}
if (existing !== text) writeFileSync(target, text);
