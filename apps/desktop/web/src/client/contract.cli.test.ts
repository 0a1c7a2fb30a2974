// @vitest-environment node
// The page's command wrappers against the real back end: every wrapper's arguments go through
// `lumetra-cli call` (built by ./scripts/build; LUMETRA_CLI names another) on audio files made
// here with the real ffmpeg, and every answer and progress message must fit the command
// description. A key renamed on either side fails here: the back end rejects arguments it does
// not know, and an answer missing a described key, or carrying one the description lacks, does
// not fit.

import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { answerErrors, recordErrors } from "../testing/contract";
import { COMMAND_NAMES, createApi, type Api, type CommandName } from "./commands";
import type { AnalysisResult, ProcessingPlan, SourceFile, TrackItemDto } from "./types";

const WEB_ROOT = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");
const CLI = process.env.LUMETRA_CLI ?? resolve(WEB_ROOT, "..", "..", "..", "build", "bin", "lumetra-cli");

interface Call {
  name: string;
  exit: number;
  answer?: unknown;
  error?: string;
  messages: { channel: unknown; message: unknown }[];
}

let home = "";
let env: NodeJS.ProcessEnv = {};
const calls: Call[] = [];

/** Runs one command in its own lumetra-cli process, like the bridge: answer or rejection text. */
async function cliInvoke<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const run = spawnSync(CLI, ["call", name, "-"], { input: JSON.stringify(args), env, encoding: "utf8" });
  const lines = run.stderr.split("\n").filter((line) => line !== "");
  const messages = lines
    .filter((line) => line.startsWith('{"channel"'))
    .map((line) => JSON.parse(line) as { channel: unknown; message: unknown });
  const call: Call = { name, exit: run.status ?? -1, messages };
  calls.push(call);
  if (run.status !== 0) {
    call.error = lines.filter((line) => !line.startsWith("{")).join("\n");
    throw new Error(`${name} exited ${String(run.status)}: ${call.error}`);
  }
  call.answer = JSON.parse(run.stdout) as unknown;
  return call.answer as T;
}

function ffmpeg(...args: string[]) {
  const run = spawnSync("ffmpeg", ["-nostdin", "-hide_banner", "-loglevel", "error", "-y", ...args], {
    encoding: "utf8",
  });
  if (run.status !== 0) throw new Error(`ffmpeg ${args.join(" ")}: ${run.stderr}`);
}

/** The error text of a call that must fail after its arguments were accepted (exit 1, not 2). */
async function commandFailure(promise: Promise<unknown>): Promise<number> {
  await promise.catch(() => undefined);
  return calls.at(-1)?.exit ?? -1;
}

describe("the page's wrappers against lumetra-cli", () => {
  let api: Api;
  let music = "";
  let out = "";

  beforeAll(() => {
    if (!existsSync(CLI)) throw new Error(`${CLI} is missing: build it first (./scripts/build)`);
    home = mkdtempSync(join(tmpdir(), "lumetra-contract-"));
    env = {
      ...process.env,
      HOME: home,
      XDG_DATA_HOME: join(home, "data"),
      XDG_CONFIG_HOME: join(home, "config"),
      XDG_CACHE_HOME: join(home, "cache"),
    };
    music = join(home, "Music");
    out = join(home, "out");
    mkdirSync(music, { recursive: true });
    const tone = ["-f", "lavfi", "-i", "sine=frequency=440:duration=3:sample_rate=44100"];
    ffmpeg(...tone, "-ac", "2", "-c:a", "pcm_s16le", join(music, "a.wav"));
    ffmpeg(...tone, "-ac", "2", "-metadata", "title=Tone", "-metadata", "artist=Lab", join(music, "b.flac"));
    ffmpeg("-f", "lavfi", "-i", "color=c=red:s=16x16", "-frames:v", "1", join(home, "cover.png"));
    ffmpeg(
      ...tone, "-i", join(home, "cover.png"), "-map", "0:a", "-map", "1:v", "-c:a", "libmp3lame", "-b:a", "128k",
      "-c:v", "png", "-disposition:v", "attached_pic", "-id3v2_version", "3", join(music, "c.mp3"),
    );
    writeFileSync(join(music, "broken.wav"), "RIFF this is not audio at all");
    api = createApi(cliInvoke);
  });

  afterAll(() => {
    if (home !== "") rmSync(home, { recursive: true, force: true });
  });

  it("answers every command with records that fit the description", async () => {
    const wav = join(music, "a.wav");
    const mp3 = join(music, "c.mp3");

    const source = await api.probeFile(wav);
    const analysis = await api.analyzeTrack(wav);
    await api.discoverFiles({ paths: [music], recursive: true, requestId: "contract-1" });
    const batch = await api.discoverFilesStream({
      paths: [music],
      recursive: true,
      requestId: "contract-2",
      onProgress: { __lumetraChannel: 7 },
    });
    expect(batch.succeeded.map((file) => file.fileName).sort()).toEqual(["a.wav", "b.flac", "c.mp3"]);
    expect(batch.failures.map((failure) => failure.fileName)).toEqual(["broken.wav"]);

    const plan: ProcessingPlan = await api.generateProcessingPlan({
      sourceFile: source,
      analysis,
      targetLufs: -12,
      ceilingDbtp: -1,
      mode: "MatchTarget",
      destinationDir: out,
      allowFrameGain: true,
      neutralizeReplayGain: true,
    });
    const preserved = await api.generateProcessingPlan({
      sourceFile: source,
      analysis,
      targetLufs: -12,
      ceilingDbtp: -1,
      mode: "PreserveDynamics",
      destinationDir: out,
    });
    // The batch's level comes from the measurement: reference loudness + headroom, rounded down.
    const level = await api.summarizeBatchLevel([
      { id: "limited", plan },
      { id: "preserved", plan: preserved },
    ]);
    const loudest = analysis.representativeDjLufs! + (-1 - analysis.truePeakDbtp!);
    expect(level.commonLevelLufs).toBe(Math.floor(loudest * 10) / 10);
    expect(level.heldDownBy).toEqual(["preserved"]);
    expect(level.limitedCount).toBe(1);
    await api.planOutputPaths({ sourcePaths: [wav, mp3], destinationDir: out, layout: "KeepFolderStructure", musicRoots: [music] });
    await api.classifyExistingOutputs([{ plan, sourcePath: wav }]);
    await api.startJobSession("job-contract");
    await api.resetCancelFlag();
    const verification = await api.startProcessingTrack({
      plan,
      sourcePath: wav,
      jobId: "job-contract",
      replaceOutdated: false,
      onProgress: { __lumetraChannel: 8 },
    });
    await api.endJobSession();
    const existing = await api.classifyExistingOutputs([{ plan, sourcePath: wav }]);
    expect(existing.map((answer) => answer.state)).toEqual(["UpToDate"]);

    const mp3Source = batch.succeeded.find((file) => file.fileName === "c.mp3") as SourceFile;
    const tracks: TrackItemDto[] = [
      {
        id: wav,
        source,
        analysis,
        plan,
        planRevision: 1,
        verification,
        stage: "Completed",
        error: null,
        selected: true,
        completedOutput: {
          passId: `job-contract:${wav}`,
          path: plan.destinationPath,
          fingerprint: verification.outputFingerprint,
          sourceFingerprint: verification.sourceFingerprint,
          targetLufs: plan.targetLufs,
          ceilingDbtp: plan.truePeakCeilingDbtp,
          mode: plan.mode,
        },
      },
      {
        id: mp3,
        source: mp3Source,
        analysis: null as AnalysisResult | null,
        plan: null,
        planRevision: null,
        verification: null,
        stage: "Queued",
        error: null,
        selected: false,
        completedOutput: null,
      },
    ];
    // A playlist naming the processed track, and an export of its copy for each DJ program.
    const list = join(home, "set.m3u8");
    writeFileSync(list, `#EXTM3U\n#EXTINF:2,A - Tone\n${wav}\nmissing.wav\n`);
    const collection = await api.readDjCollection(list);
    expect(collection.tracks.map((track) => track.exists)).toEqual([true, false]);
    for (const format of ["rekordbox", "traktor", "m3u8", "serato"] as const) {
      const written = await api.exportForDjSoftware({
        format,
        destination: format === "rekordbox" || format === "traktor" ? join(home, `export.${format}`) : join(home, format),
        targetLufs: -12,
        musicRoots: [music],
        tracks: [{ source, outputPath: plan.destinationPath, verification, collectionFile: list, playlists: ["set"] }],
      });
      expect(written.written.length, format).toBe(1);
    }
    // The audit's export where the save dialog said: the whole new text over an older, longer
    // file, no temporary left beside it; a relative path, or a folder that is a file, fail.
    const audit = join(home, "reports", "Lumetra audit 2027-01-03 1405.csv");
    mkdirSync(dirname(audit));
    writeFileSync(audit, "an older report, longer than the new one\n".repeat(20));
    expect(await api.saveTextFile(audit, "FileName,Stage\none.wav,Completed\n")).toBeNull();
    expect(readFileSync(audit, "utf8")).toBe("FileName,Stage\none.wav,Completed\n");
    expect(await commandFailure(api.saveTextFile("relative.csv", "x"))).toBe(1);
    expect(await commandFailure(api.saveTextFile(join(audit, "inside-a-file.csv"), "x"))).toBe(1);
    expect(readdirSync(dirname(audit))).toEqual(["Lumetra audit 2027-01-03 1405.csv"]);

    await api.saveLibrarySession(tracks);
    const restored = await api.getSavedLibrarySession();
    expect(restored.map((track) => track.id)).toEqual([wav, mp3]);
    await api.removeLibraryTrack(mp3);
    await api.clearLibrarySession();

    await api.getWaveform({ path: wav, fingerprint: source.fingerprint, requestId: "wave-1" });
    await api.cancelWaveform("wave-1");
    expect(await api.getTrackArtwork(mp3)).toMatch(/^data:image\/png;base64,/);
    await api.getTrackArtwork(wav);

    await api.checkEncoderAvailability();
    await api.getDefaultOutputDir();
    expect(await api.getCoreCount()).toBeGreaterThanOrEqual(1);
    await api.takeStartupNotices();
    await api.cancelProcessing();
    await api.cancelAnalysis();
    await api.resetCancelAnalysisFlag();
    await api.resolveDemoFixtures().catch(() => undefined);

    // Without a window these fail after decoding their arguments (exit 1; a rejected call
    // exits 2); a missing folder is an error of the command itself.
    expect(await commandFailure(api.pickFilesDialog())).toBe(1);
    expect(await commandFailure(api.pickFolderDialog(music))).toBe(1);
    expect(await commandFailure(api.pickFileDialog({ title: "Export", save: true, extensions: ["xml"] }))).toBe(1);
    expect(await commandFailure(api.setTaskbarProgress(40, "Normal"))).toBe(1);
    expect(await commandFailure(api.openFolderInExplorer(join(home, "missing")))).toBe(1);

    const problems: string[] = [];
    for (const call of calls) {
      if (call.exit === 0) {
        problems.push(...answerErrors(call.name as CommandName, call.answer).map((text) => `${call.name}: ${text}`));
      } else if (call.exit !== 1) {
        problems.push(`${call.name}: rejected: ${call.error ?? ""}`);
      }
      for (const { message } of call.messages) {
        const record = call.name === "start_processing_track" ? "ProcessingProgress" : "ImportProgress";
        problems.push(...recordErrors(record, message).map((text) => `${call.name} progress: ${text}`));
      }
    }
    expect(problems).toEqual([]);

    // Every command was called, and the streaming ones reported progress.
    expect([...new Set(calls.map((call) => call.name))].sort()).toEqual([...COMMAND_NAMES].sort());
    for (const name of ["discover_files_stream", "start_processing_track"]) {
      expect(calls.find((call) => call.name === name)?.messages.length, name).toBeGreaterThan(0);
    }
  }, 120_000);
});
