// The page's side of the command description: the generated module is current, and the
// stand-ins for the back end (the browser simulation and the tests' fake back end) answer with
// records that fit the description, so a renamed field cannot hide in them.

import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { answerErrors, recordErrors } from "../testing/contract";
import { analysisOf, libraryBackend, silentAnalysis, verificationOf } from "../testing/libraryBackend";
import { sourceFile } from "../testing/records";
import { createChannel } from "./bridge";
import { COMMAND_NAMES, COMMAND_MODES, type CommandName } from "./commands";
import contract from "./contract.json";
import { contractModule, type Contract } from "./contractSource";
import { mockInvoke } from "./mock";
import type { ImportProgress, ProcessingProgress } from "./types";

// Found from this file (the DOM environment replaces URL).
const CLIENT = dirname(fileURLToPath(import.meta.url));

describe("the command description", () => {
  it("is what contract.ts was generated from (npm run contract writes it)", () => {
    const written = readFileSync(join(CLIENT, "contract.ts"), "utf8");
    expect(written).toBe(contractModule(contract as unknown as Contract));
  });

  it("names every command once, with its mode", () => {
    expect(COMMAND_NAMES).toEqual(Object.keys(contract.commands));
    expect(Object.keys(COMMAND_MODES)).toEqual([...COMMAND_NAMES]);
    expect(COMMAND_MODES.analyze_track).toBe("async");
    expect(COMMAND_MODES.generate_processing_plan).toBe("sync");
  });

  it("writes records, optional keys, nullable values and channels as TypeScript", () => {
    const text = contractModule(contract as unknown as Contract);
    expect(text).toContain('export type ProcessingMode = "PreserveDynamics" | "MatchTarget";');
    expect(text).toContain("  artworkHash?: string | null;");
    expect(text).toContain("  cachedAnalysis?: AnalysisResult | null;");
    expect(text).toContain("  bins: [number, number][][];");
    expect(text).toContain("  onProgress: ChannelRef<ImportProgress>;");
    expect(text).toContain("export type EndJobSessionArgs = Record<string, never>;");
    expect(text).toContain("  probe_file: { args: ProbeFileArgs; answer: SourceFile };");
  });
});

describe("the browser simulation", () => {
  it("answers what it answers with records that fit", async () => {
    const answered: string[] = [];
    for (const name of COMMAND_NAMES) {
      let answer: unknown;
      try {
        answer = await mockInvoke(name, {});
      } catch {
        continue; // refused in simulation: nothing to check
      }
      answered.push(name);
      expect(answerErrors(name, answer), name).toEqual([]);
    }
    expect(answered).toEqual(
      expect.arrayContaining(["get_default_output_dir", "check_encoder_availability", "get_saved_library_session"]),
    );
  });
});

describe("the tests' fake back end", () => {
  it("builds records that fit", () => {
    expect(recordErrors("AnalysisResult", analysisOf("/m/a.wav"))).toEqual([]);
    expect(recordErrors("AnalysisResult", silentAnalysis())).toEqual([]);
    expect(recordErrors("SourceFile", sourceFile("/m/a.wav"))).toEqual([]);
    expect(recordErrors("OutputVerification", verificationOf("PassedWithWarnings", "/m/a.wav"))).toEqual([]);
  });

  it("answers through the real wrappers, and reports progress, with records that fit", async () => {
    const fake = libraryBackend({ folders: { "/m": ["/m/a.wav", "/m/b.flac"] }, unreadable: { "/m/b.flac": "bad" } });
    const api = fake.backend.api;
    const messages: unknown[] = [];
    const imports = createChannel<ImportProgress>((message) => messages.push(message));
    const progress = createChannel<ProcessingProgress>((message) => messages.push(message));

    const source = await api.probeFile("/m/a.wav");
    const analysis = await api.analyzeTrack("/m/a.wav");
    const batch = await api.discoverFilesStream({ paths: ["/m"], recursive: true, requestId: "r", onProgress: imports.ref });
    const importMessages = messages.splice(0);
    const plan = await api.generateProcessingPlan({
      sourceFile: source,
      analysis,
      targetLufs: -12,
      ceilingDbtp: -1,
      mode: "PreserveDynamics",
      destinationDir: "/out",
    });
    const answers: [CommandName, unknown][] = [
      ["probe_file", source],
      ["analyze_track", analysis],
      ["discover_files_stream", batch],
      ["generate_processing_plan", plan],
      ["plan_output_paths", await api.planOutputPaths({ sourcePaths: ["/m/a.wav"], destinationDir: "/out", layout: "Flat", musicRoots: [] })],
      ["classify_existing_outputs", await api.classifyExistingOutputs([{ plan, sourcePath: "/m/a.wav" }])],
      ["start_job_session", await api.startJobSession("job")],
      ["start_processing_track", await api.startProcessingTrack({ plan, sourcePath: "/m/a.wav", jobId: "job", onProgress: progress.ref })],
      ["end_job_session", await api.endJobSession()],
      ["get_saved_library_session", await api.getSavedLibrarySession()],
      ["get_default_output_dir", await api.getDefaultOutputDir()],
      ["get_core_count", await api.getCoreCount()],
      ["check_encoder_availability", await api.checkEncoderAvailability()],
      ["take_startup_notices", await api.takeStartupNotices()],
      ["set_taskbar_progress", await api.setTaskbarProgress(10, "Normal")],
    ];
    imports.dispose();
    progress.dispose();
    for (const [name, answer] of answers) expect(answerErrors(name, answer), name).toEqual([]);
    expect(importMessages.length).toBeGreaterThan(0);
    expect(messages.length).toBeGreaterThan(0);
    for (const message of importMessages) expect(recordErrors("ImportProgress", message)).toEqual([]);
    for (const message of messages) expect(recordErrors("ProcessingProgress", message)).toEqual([]);
  });
});
