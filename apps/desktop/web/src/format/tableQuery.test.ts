import { describe, expect, it } from "vitest";
import type { LibraryTrack } from "../client/types";
import { analysis, libraryTrack, plan, verification } from "../views/library/testTracks";
import {
  applyTableQuery,
  applyTableQueryAfter,
  DEFAULT_TABLE_QUERY,
  isFilterActive,
  NO_ROOTS,
  type TableQuery,
} from "./tableQuery";

// One library covering every filter rule, in import order.
const LIBRARY: readonly LibraryTrack[] = [
  libraryTrack("/m/Zeta.wav", "Ready", {
    analysis: analysis({ representativeDjLufs: -8, truePeakDbtp: -1.5 }),
    plan: plan({ appliedGainDb: -4, shortfallDb: 0 }),
  }),
  libraryTrack("/m/alpha.flac", "Ready", {
    title: "alpha",
    artist: "Night Shift",
    analysis: analysis({ representativeDjLufs: -16, truePeakDbtp: 0.4 }),
    plan: plan({ appliedGainDb: 1.2, shortfallDb: 2.8 }),
  }),
  libraryTrack("/m/queued.mp3", "Queued"),
  libraryTrack("/m/Beta.m4a", "CompletedWithWarnings", {
    title: "Beta",
    analysis: analysis({ representativeDjLufs: -11, truePeakDbtp: -2 }),
    plan: plan({ appliedGainDb: -1, shortfallDb: 0.05 }),
    verification: verification({
      verificationStatus: "PassedWithWarnings",
      metadataPreservation: "PassedWithWarnings",
      warnings: ["Some non-critical source metadata tags were omitted in the output file"],
    }),
  }),
  libraryTrack("/m/broken.aiff", "Failed", { error: "Unsupported format" }),
  libraryTrack("/m/stopped.wav", "Cancelled", {
    analysis: analysis({ representativeDjLufs: -12, truePeakDbtp: -3 }),
  }),
  libraryTrack("/m/Gamma.wav", "Completed", {
    title: "Gamma",
    artist: "Unknown Artist",
    analysis: analysis({ representativeDjLufs: -12, truePeakDbtp: -1 }),
    plan: plan({ appliedGainDb: 0, shortfallDb: 0.06 }),
    verification: verification({ verificationStatus: "Passed" }),
  }),
];

const names = (tracks: readonly LibraryTrack[]) => tracks.map((track) => track.source.fileName);
const query = (values: Partial<TableQuery>): TableQuery => ({ ...DEFAULT_TABLE_QUERY, ...values });

describe("status filters and search", () => {
  const cases: { name: string; q: Partial<TableQuery>; expected: string[] }[] = [
    { name: "all", q: {}, expected: names(LIBRARY) },
    { name: "ready = stage Ready only", q: { status: "ready" }, expected: ["Zeta.wav", "alpha.flac"] },
    {
      name: "shortfall above 0.05 dB (0.05 itself is out)",
      q: { status: "shortfall" },
      expected: ["alpha.flac", "Gamma.wav"],
    },
    {
      name: "warnings: stage, verification status or a source true peak above 0",
      q: { status: "warnings" },
      expected: ["alpha.flac", "Beta.m4a"],
    },
    { name: "failed includes cancelled", q: { status: "failed" }, expected: ["broken.aiff", "stopped.wav"] },
    { name: "search by file name, any case", q: { search: "ZETA" }, expected: ["Zeta.wav"] },
    { name: "search by artist", q: { search: "night" }, expected: ["alpha.flac"] },
    { name: "search by container", q: { search: "aiff" }, expected: ["broken.aiff"] },
    { name: "search by title", q: { search: "gam" }, expected: ["Gamma.wav"] },
    { name: "an unshown artist is not searched", q: { search: "unknown" }, expected: [] },
    { name: "blank search matches all", q: { search: "   " }, expected: names(LIBRARY) },
    { name: "search and filter together", q: { search: "wav", status: "failed" }, expected: ["stopped.wav"] },
  ];
  it.each(cases)("$name", ({ q, expected }) => {
    expect(names(applyTableQuery(LIBRARY, query(q)))).toEqual(expected);
  });
});

describe("sorting", () => {
  const cases: { name: string; q: Partial<TableQuery>; expected: string[] }[] = [
    { name: "import order keeps the list", q: { sort: "import", direction: "desc" }, expected: names(LIBRARY) },
    {
      name: "track name, case-insensitive, title before file name",
      q: { sort: "name" },
      expected: ["alpha.flac", "Beta.m4a", "broken.aiff", "Gamma.wav", "queued.mp3", "stopped.wav", "Zeta.wav"],
    },
    {
      name: "DJ LUFS ascending: missing counts as -999; ties keep import order",
      q: { sort: "djLufs" },
      expected: ["queued.mp3", "broken.aiff", "alpha.flac", "stopped.wav", "Gamma.wav", "Beta.m4a", "Zeta.wav"],
    },
    {
      name: "DJ LUFS descending: ties still keep import order",
      q: { sort: "djLufs", direction: "desc" },
      expected: ["Zeta.wav", "Beta.m4a", "stopped.wav", "Gamma.wav", "alpha.flac", "queued.mp3", "broken.aiff"],
    },
    {
      name: "true peak ascending puts tracks without analysis first",
      q: { sort: "truePeak" },
      expected: ["queued.mp3", "broken.aiff", "stopped.wav", "Beta.m4a", "Zeta.wav", "Gamma.wav", "alpha.flac"],
    },
    {
      name: "gain plan: missing plans as -999",
      q: { sort: "gain" },
      expected: ["queued.mp3", "broken.aiff", "stopped.wav", "Zeta.wav", "Beta.m4a", "Gamma.wav", "alpha.flac"],
    },
    {
      name: "status: stage names alphabetically",
      q: { sort: "status" },
      expected: ["stopped.wav", "Gamma.wav", "Beta.m4a", "broken.aiff", "queued.mp3", "Zeta.wav", "alpha.flac"],
    },
    {
      name: "sorting applies after filtering",
      q: { status: "ready", sort: "djLufs", direction: "desc" },
      expected: ["Zeta.wav", "alpha.flac"],
    },
  ];
  it.each(cases)("$name", ({ q, expected }) => {
    expect(names(applyTableQuery(LIBRARY, query(q)))).toEqual(expected);
  });

  it("sorts by BPM and by key (numbers inside keys in numeric order, missing ones first)", () => {
    const tagged = (path: string, bpm: number | null, key: string | null): LibraryTrack => {
      const base = libraryTrack(path, "Ready");
      return { ...base, source: { ...base.source, metadataSummary: { ...base.source.metadataSummary, bpm, key } } };
    };
    const tracks = [
      tagged("/m/a.mp3", 128, "10A"),
      tagged("/m/b.mp3", null, null),
      tagged("/m/c.mp3", 95.5, "2A"),
      tagged("/m/d.mp3", 174, "2B"),
      tagged("/m/e.mp3", 128, " 1A "),
    ];
    expect(names(applyTableQuery(tracks, query({ sort: "bpm" })))).toEqual(["b.mp3", "c.mp3", "a.mp3", "e.mp3", "d.mp3"]);
    expect(names(applyTableQuery(tracks, query({ sort: "bpm", direction: "desc" })))).toEqual([
      "d.mp3",
      "a.mp3",
      "e.mp3",
      "c.mp3",
      "b.mp3",
    ]);
    expect(names(applyTableQuery(tracks, query({ sort: "key" })))).toEqual(["b.mp3", "e.mp3", "c.mp3", "d.mp3", "a.mp3"]);
  });

  it("sorts by folder under the saved roots and by file name, and searches the folder shown", () => {
    const tracks = [
      libraryTrack("/music/Techno/Peak/b.wav", "Ready", { title: "Title battle-epic (v4)" }),
      libraryTrack("/music/House/10 Deep/a.wav", "Ready", { title: "Title battle-epic (v4)" }),
      libraryTrack("/music/House/2 Deep/c.wav", "Ready", { title: "Title battle-epic (v4)" }),
      libraryTrack("/elsewhere/Promos/d.wav", "Ready"),
    ];
    const roots = ["/music"];
    const sorted = (q: Partial<TableQuery>) => names(applyTableQuery(tracks, query(q), roots));
    // "House/2 Deep" before "House/10 Deep"; "Promos" (outside the roots) by its own name.
    expect(sorted({ sort: "folder" })).toEqual(["c.wav", "a.wav", "d.wav", "b.wav"]);
    expect(sorted({ sort: "file", direction: "desc" })).toEqual(["d.wav", "c.wav", "b.wav", "a.wav"]);
    expect(sorted({ search: "house/2" })).toEqual(["c.wav"]);
    // The folder searched is the one shown: under the root, the root's own path is not in it.
    expect(sorted({ search: "music" })).toEqual([]);
    expect(names(applyTableQuery(tracks, query({ search: "music" }), NO_ROOTS))).toEqual([]);
    expect(names(applyTableQuery(tracks, query({ search: "peak" }), NO_ROOTS))).toEqual(["b.wav"]);
  });

  it("returns the list itself without a query and never reorders the input", () => {
    expect(applyTableQuery(LIBRARY, DEFAULT_TABLE_QUERY)).toBe(LIBRARY);
    const before = names(LIBRARY);
    applyTableQuery(LIBRARY, query({ sort: "name", direction: "desc" }));
    expect(names(LIBRARY)).toEqual(before);
  });

  it("treats search and status as filters, but not the sort order", () => {
    expect(isFilterActive(query({ sort: "gain" }))).toBe(false);
    expect(isFilterActive(query({ search: "x" }))).toBe(true);
    expect(isFilterActive(query({ status: "failed" }))).toBe(true);
  });
});

describe("the table's rows while a batch reports progress", () => {
  const byName: TableQuery = { ...DEFAULT_TABLE_QUERY, sort: "name", direction: "desc" };
  const tracks = [
    libraryTrack("/m/b.wav", "Processing"),
    libraryTrack("/m/c.wav", "Ready"),
    libraryTrack("/m/a.wav", "Processing"),
  ];
  const first = { tracks, query: byName, roots: NO_ROOTS, shown: applyTableQuery(tracks, byName) };

  it("keeps the rows in place with the new records when only progress changed", () => {
    const next = tracks.map((t) =>
      t.stage === "Processing" ? { ...t, progress: { stage: "writing" as const, percent: 30 } } : t,
    );
    const shown = applyTableQueryAfter(first, next, byName);
    expect(shown.map((t) => t.id)).toEqual(["/m/c.wav", "/m/b.wav", "/m/a.wav"]);
    expect(shown).toEqual(applyTableQuery(next, byName));
    expect(shown[1]).toBe(next[0]);
    expect(applyTableQueryAfter({ tracks: next, query: byName, roots: NO_ROOTS, shown }, next, byName)).toBe(shown);
  });

  it("queries again when anything else changed", () => {
    const failedOnly: TableQuery = { ...DEFAULT_TABLE_QUERY, status: "failed" };
    const before = { tracks, query: failedOnly, roots: NO_ROOTS, shown: applyTableQuery(tracks, failedOnly) };
    expect(before.shown).toEqual([]);
    const failed = tracks.map((t) => (t.id === "/m/a.wav" ? { ...t, stage: "Failed" as const, error: "x" } : t));
    expect(applyTableQueryAfter(before, failed, failedOnly).map((t) => t.id)).toEqual(["/m/a.wav"]);
    const renamed = [{ ...tracks[0]!, id: "/m/z.wav" }, tracks[1]!, tracks[2]!];
    expect(applyTableQueryAfter(first, renamed, byName).map((t) => t.id)).toEqual(["/m/c.wav", "/m/z.wav", "/m/a.wav"]);
    expect(applyTableQueryAfter(first, tracks.slice(0, 2), byName)).toHaveLength(2);
    const byFolder: TableQuery = { ...DEFAULT_TABLE_QUERY, sort: "folder" };
    const nested = [libraryTrack("/m/B/x.wav", "Ready"), libraryTrack("/m/A/y/z.wav", "Ready")];
    const flat = { tracks: nested, query: byFolder, roots: NO_ROOTS, shown: applyTableQuery(nested, byFolder) };
    expect(names(flat.shown)).toEqual(["x.wav", "z.wav"]);
    expect(names(applyTableQueryAfter(flat, nested, byFolder, ["/m"]))).toEqual(["z.wav", "x.wav"]);
    const ascending = { ...byName, direction: "asc" as const };
    expect(applyTableQueryAfter(first, tracks, ascending).map((t) => t.id)).toEqual(["/m/a.wav", "/m/b.wav", "/m/c.wav"]);
  });
});
