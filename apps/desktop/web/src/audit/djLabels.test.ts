import { describe, expect, it } from "vitest";
import type { CheckStatus } from "../client/types";
import cases from "./dj-label-cases.json";
import { checkLabel, methodLabel } from "./djLabels";

describe("the engine's names in a DJ's words (the cases lumetra-cli's tests run too)", () => {
  it.each(cases.methods)("$method of $codec in $container: $label", ({ method, codec, container, label }) => {
    expect(methodLabel(method, { codec, container })).toBe(label);
  });

  it.each(cases.checks)("check $status reads $label", ({ status, label }) => {
    expect(checkLabel(status as CheckStatus)).toBe(label);
  });
});
