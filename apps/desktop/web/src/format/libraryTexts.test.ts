import { describe, expect, it } from "vitest";
import { IDLE_IMPORT_STATUS, type ImportStatus } from "../state/appState";
import { libraryTrack, plan } from "../views/library/testTracks";
import { batchStatusWord } from "./batch";
import {
  importAnnouncement,
  importDetail,
  importIcon,
  importProgressLine,
  importRightText,
  importSecondText,
  importTitle,
} from "./importStatus";
import { countTracksUnderRoot, trackFolder } from "./roots";
import {
  outputTargetBadge,
  processCount,
  shortfallChipText,
  shortfallWarning,
  trackArtist,
  trackNameTooltip,
  trackTitle,
  visibleShortfall,
} from "./track";

describe("shortfall chip", () => {
  const cases: { shortfall: number | undefined; chip: string | null; title?: string }[] = [
    { shortfall: undefined, chip: null },
    { shortfall: 0, chip: null },
    { shortfall: 0.05, chip: null },
    { shortfall: 0.06, chip: "0.1 dB short", title: "Capped by true-peak ceiling: 0.1 dB shortfall" },
    { shortfall: 1.5, chip: "1.5 dB short", title: "Capped by true-peak ceiling: 1.5 dB shortfall" },
    { shortfall: 2.84, chip: "2.8 dB short", title: "Capped by true-peak ceiling: 2.8 dB shortfall" },
    { shortfall: Number.NaN, chip: null },
  ];
  it.each(cases)("shortfall $shortfall → $chip", ({ shortfall, chip, title }) => {
    const t = libraryTrack("/m/a.wav", "Ready", shortfall === undefined ? {} : { plan: plan({ shortfallDb: shortfall }) });
    const visible = visibleShortfall(t);
    expect(visible === null ? null : shortfallChipText(visible)).toBe(chip);
    if (title !== undefined) expect(shortfallWarning(visible!)).toBe(title);
  });
});

describe("name cell", () => {
  const cases: { title: string | null; artist: string | null; shownTitle: string; shownArtist: string | null; tooltip: string }[] = [
    { title: "Night Drive", artist: "Kay", shownTitle: "Night Drive", shownArtist: "Kay", tooltip: "Night Drive • Kay\na b.wav" },
    { title: null, artist: null, shownTitle: "a b.wav", shownArtist: null, tooltip: "a b.wav" },
    { title: "   ", artist: "", shownTitle: "a b.wav", shownArtist: null, tooltip: "a b.wav" },
    { title: "X", artist: "Unknown Artist", shownTitle: "X", shownArtist: null, tooltip: "X\na b.wav" },
  ];
  it.each(cases)("title $title, artist $artist", ({ title, artist, shownTitle, shownArtist, tooltip }) => {
    const t = libraryTrack("/m/a b.wav", "Ready", { title, artist });
    expect(trackTitle(t)).toBe(shownTitle);
    expect(trackArtist(t)).toBe(shownArtist);
    expect(trackNameTooltip(t)).toBe(tooltip);
  });
});

describe("output target badge", () => {
  const output = (targetLufs: number) => ({
    passId: "job_1:/m/a.wav",
    path: "/out/a.wav",
    fingerprint: "b".repeat(64),
    sourceFingerprint: "a".repeat(64),
    targetLufs,
    ceilingDbtp: -1,
    mode: "PreserveDynamics" as const,
  });
  it.each([
    { outputTarget: -12, current: -12, badge: null },
    { outputTarget: -12.05, current: -12, badge: null },
    {
      outputTarget: -14,
      current: -12,
      badge: { text: "Output: -14.0 LUFS", title: "Output converted at -14.0 LUFS (Current target: -12.0 LUFS)" },
    },
    {
      outputTarget: -9.5,
      current: -9.4,
      badge: { text: "Output: -9.5 LUFS", title: "Output converted at -9.5 LUFS (Current target: -9.4 LUFS)" },
    },
  ])("output $outputTarget vs current $current", ({ outputTarget, current, badge }) => {
    const t = libraryTrack("/m/a.wav", "Completed", { completedOutput: output(outputTarget) });
    expect(outputTargetBadge(t, current)).toEqual(badge);
  });
});

describe("Process (N)", () => {
  const tracks = (checked: number, total: number) =>
    Array.from({ length: total }, (_, i) => libraryTrack(`/m/${i}.wav`, "Ready", { selected: i < checked }));
  it.each([
    [3, 10, 3],
    [0, 10, 10],
    [10, 10, 10],
    [1, 1, 1],
    [0, 0, 0],
  ])("%i of %i checked → %i", (checked, total, expected) => {
    expect(processCount(tracks(checked, total))).toBe(expected);
  });
});

describe("root track count", () => {
  const lib = [
    libraryTrack("/Music/House/a.wav", "Ready"),
    libraryTrack("/music/house/Sub/b.wav", "Ready"),
    libraryTrack("/Music/Housework/c.wav", "Ready"),
    libraryTrack("/Music/Techno/d.wav", "Ready"),
    libraryTrack("C:\\DJ\\Sets\\e.wav", "Ready"),
  ];
  it.each([
    // A sibling folder sharing the name's beginning is not inside the root.
    ["/Music/House", 2],
    ["/Music/House/", 2],
    ["/music/techno//", 1],
    ["/Music", 4],
    ["c:/dj", 1],
    ["C:\\DJ\\", 1],
    ["/Other", 0],
    ["/", 0],
  ])("%s → %i", (root, count) => expect(countTracksUnderRoot(lib, root)).toBe(count));
});

describe("batch status word", () => {
  const status = (values: Partial<ImportStatus>): ImportStatus => ({ ...IDLE_IMPORT_STATUS, ...values });
  it.each([
    { processing: true, planning: 1, importStatus: status({ busy: true, phase: "reading" }), word: "Processing" },
    { processing: false, planning: 1, importStatus: status({ busy: true, phase: "scanning" }), word: "Scanning" },
    { processing: false, planning: 0, importStatus: status({ busy: true, phase: "reading" }), word: "Reading" },
    { processing: false, planning: 0, importStatus: status({ busy: true, phase: "analyzing" }), word: "Analyzing" },
    { processing: false, planning: 2, importStatus: status({ phase: "complete" }), word: "Planning" },
    { processing: false, planning: 0, importStatus: status({ phase: "complete" }), word: "Ready" },
  ])("$word", ({ word, ...state }) => expect(batchStatusWord(state)).toBe(word));
});

describe("import status bar texts", () => {
  const status = (values: Partial<ImportStatus>): ImportStatus => ({ ...IDLE_IMPORT_STATUS, ...values });
  const cases: {
    name: string;
    s: ImportStatus;
    title: string;
    second: string;
    right: string;
    icon: string;
    line: string;
    announce: string;
  }[] = [
    {
      name: "idle",
      s: status({}),
      title: "Ready",
      second: "Last batch: 4 tracks",
      right: "Library cleared",
      icon: "check",
      line: "hidden",
      announce: "Ready",
    },
    {
      name: "scanning without a total",
      s: status({ phase: "scanning", busy: true }),
      title: "Scanning folders…",
      second: "",
      right: "Library cleared",
      icon: "spinner",
      line: "indeterminate",
      announce: "Scanning folders…",
    },
    {
      name: "reading with a total and a file",
      s: status({ phase: "reading", busy: true, completed: 37, total: 120, currentFile: "b.flac", queued: 1 }),
      title: "Reading tracks",
      second: "37 / 120",
      right: "b.flac",
      icon: "spinner",
      line: "30",
      announce: "Reading tracks · 30%",
    },
    {
      name: "analyzing with an earlier error",
      s: status({ phase: "analyzing", busy: true, completed: 1, total: 3, error: "Permission denied" }),
      title: "Analyzing tracks",
      second: "1 / 3",
      right: "Previous import failed",
      icon: "spinner",
      line: "33",
      announce: "Analyzing tracks · 30%",
    },
    {
      name: "complete with counts",
      s: status({ phase: "complete", completed: 5, total: 5, ready: 4, failed: 1, skipped: 2 }),
      title: "Import complete",
      second: "4 ready · 1 failed · 2 skipped",
      right: "Library cleared",
      icon: "warning",
      line: "100",
      announce: "Import complete · 4 ready · 1 failed · 2 skipped",
    },
    {
      name: "complete, everything skipped",
      s: status({ phase: "complete", skipped: 6 }),
      title: "No new tracks",
      second: "6 skipped",
      right: "Library cleared",
      icon: "check",
      line: "100",
      announce: "No new tracks · 6 skipped",
    },
    {
      name: "complete, nothing found, earlier error remains",
      s: status({ phase: "complete", empty: true, error: "Permission denied" }),
      title: "No supported audio files found",
      second: "",
      right: "Previous import failed",
      icon: "warning",
      line: "100",
      announce: "No supported audio files found · Previous import failed: Permission denied",
    },
    {
      name: "failed",
      s: status({ phase: "failed", error: "Folder not found" }),
      title: "Import failed",
      second: "Folder not found",
      right: "Library cleared",
      icon: "warning",
      line: "hidden",
      announce: "Import failed · Folder not found",
    },
  ];
  it.each(cases)("$name", ({ s, title, second, right, icon, line, announce }) => {
    expect(importTitle(s)).toBe(title);
    expect(importSecondText(s, 4)).toBe(second);
    expect(importRightText(s, "Library cleared").text).toBe(right);
    expect(importIcon(s)).toBe(icon);
    const progress = importProgressLine(s);
    expect(progress.kind === "determinate" ? String(progress.percent) : progress.kind).toBe(line);
    expect(importAnnouncement(s)).toBe(announce);
  });

  it("shows completed / total outside completion only once a total is known", () => {
    expect(importDetail(status({ phase: "reading", completed: 0, total: 0 }))).toBe("0 / 0");
    expect(importDetail(status({ phase: "reading", completed: 3 }))).toBe("");
  });
});

describe("the folder a track is shown in", () => {
  it.each([
    { name: "relative to its root", path: "/home/dj/Music/Techno/Peak Time/a.wav", roots: ["/home/dj/Music"], label: "Techno/Peak Time" },
    { name: "the root's name at the top of it", path: "/home/dj/Music/a.wav", roots: ["/home/dj/Music/"], label: "Music" },
    { name: "the deepest root it lies in", path: "/m/Crates/House/a.wav", roots: ["/m", "/m/Crates"], label: "House" },
    { name: "ignoring case and separator style", path: "C:\\Users\\DJ\\Music\\House\\a.wav", roots: ["c:/users/dj/music"], label: "House" },
    { name: "a root that only shares a prefix does not count", path: "/music/ab/x.wav", roots: ["/music/a"], label: "ab" },
    { name: "outside every root: the folder's name", path: "/media/usb/Promos/a.wav", roots: ["/home/dj/Music"], label: "Promos" },
    { name: "no folder at all", path: "a.wav", roots: [], label: "" },
  ])("$name", ({ path, roots, label }) => {
    expect(trackFolder(path, roots).label).toBe(label);
  });

  it("keeps the whole folder for its tooltip, as the page shows paths", () => {
    expect(trackFolder("/home/dj/Music/House/a.wav", ["/home/dj/Music"]).path).toBe("/home/dj/Music/House");
    expect(trackFolder("\\\\?\\C:\\Music\\a.wav", []).path).toBe("C:\\Music");
  });
});
