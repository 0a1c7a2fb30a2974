import { describe, expect, it, vi } from "vitest";
import type { DjCollection } from "../client/contract";
import { driverContext } from "../testing/libraryBackend";
import { track } from "../testing/records";
import { chooseDjTracks, confirmDjImport, exportForDjSoftware, isCollectionFile, playlistNames } from "./djSoftware";
import { importPaths } from "./importPaths";

// Two tracks on disk, one missing; "Gigs" holds "Club" holds "Peak"; "Warmup" beside it.
const collection: DjCollection = {
  kind: "rekordbox",
  path: "/dj/rekordbox.xml",
  tracks: [
    { location: "file://localhost/m/a.wav", path: "/m/a.wav", exists: true, artist: "A", title: "One" },
    { location: "file://localhost/m/b.flac", path: "/m/b.flac", exists: true, artist: "B", title: "Two" },
    { location: "file://localhost/C:/gone.mp3", path: null, exists: false, artist: "C", title: "Gone" },
  ],
  playlists: [
    {
      name: "Gigs",
      folder: true,
      tracks: [],
      children: [{ name: "Club", folder: true, tracks: [], children: [{ name: "Peak", folder: false, tracks: [1, 2, 0], children: [] }] }],
    },
    { name: "Warmup", folder: false, tracks: [0], children: [] },
  ],
};

describe("the choice of a DJ collection's tracks", () => {
  it.each([
    ["a playlist, in its order", ["Gigs/Club/Peak"], ["/m/b.flac", "/m/a.wav"], 1],
    ["a folder: every playlist below it", ["Gigs"], ["/m/b.flac", "/m/a.wav"], 1],
    ["two playlists naming one track once", ["Warmup", "Gigs/Club/Peak"], ["/m/a.wav", "/m/b.flac"], 1],
    ["nothing chosen: the whole collection", [], ["/m/a.wav", "/m/b.flac"], 1],
    ["a name the file lacks", ["Nope"], [], 0],
  ])("%s", (_, chosen, paths, missing) => {
    const choice = chooseDjTracks(collection, chosen);
    expect(choice.paths).toEqual(paths);
    expect(choice.missing).toHaveLength(missing);
  });

  it("remembers per track the collection and the chosen playlists that named it", () => {
    const choice = chooseDjTracks(collection, ["Warmup", "Gigs/Club/Peak"]);
    expect(choice.sources["/m/a.wav"]).toEqual({ collectionFile: "/dj/rekordbox.xml", playlists: ["Warmup", "Gigs/Club/Peak"] });
    expect(choice.sources["/m/b.flac"]).toEqual({ collectionFile: "/dj/rekordbox.xml", playlists: ["Gigs/Club/Peak"] });
    expect(choice.missing).toEqual([{ location: "file://localhost/C:/gone.mp3", playlists: ["Gigs/Club/Peak"] }]);
  });

  it("names every playlist and folder of the tree", () => {
    expect(playlistNames(collection.playlists)).toEqual(["Gigs", "Gigs/Club", "Gigs/Club/Peak", "Warmup"]);
  });

  it.each([
    ["/dj/rekordbox.XML", true],
    ["/dj/collection.nml", true],
    ["/dj/Set.m3u8", true],
    ["/dj/_Serato_/Subcrates/A%%B.crate", true],
    ["/m/song.mp3", false],
    ["/m/folder.xml/song.wav", false],
    ["/m/xml", false],
  ])("%s is a collection file: %s", (path, expected) => {
    expect(isCollectionFile(path)).toBe(expected);
  });
});

describe("a dropped collection", () => {
  it("opens the choice of playlists; the import takes the tracks and names the missing one", async () => {
    const ctx = driverContext({ handlers: { read_dj_collection: () => collection } });
    expect(importPaths(ctx, ["/dj/rekordbox.xml"])).toBe(true);
    await vi.waitFor(() => expect(ctx.store.get().djImport).toEqual(collection));
    confirmDjImport(ctx, ["Gigs/Club/Peak"], importPaths);
    expect(ctx.store.get().djImport).toBeNull();
    expect(Object.keys(ctx.store.get().djSources).sort()).toEqual(["/m/a.wav", "/m/b.flac"]);
    expect(ctx.store.get().notice?.text).toBe('Missing file: file://localhost/C:/gone.mp3 (in playlist "Gigs/Club/Peak")');
    // Imported by path, in the playlist's order.
    await vi.waitFor(() => expect(ctx.store.get().tracks.map((t) => t.id)).toEqual(["/m/b.flac", "/m/a.wav"]));
    // Each track keeps where it came from, saved with the session.
    expect(ctx.store.get().tracks.map((t) => t.djSource)).toEqual([
      { collectionFile: "/dj/rekordbox.xml", playlists: ["Gigs/Club/Peak"] },
      { collectionFile: "/dj/rekordbox.xml", playlists: ["Gigs/Club/Peak"] },
    ]);
  });

  it("tells a track already in the library where it came from", async () => {
    const ctx = driverContext({ handlers: { read_dj_collection: () => collection } });
    importPaths(ctx, ["/m/a.wav"]);
    await vi.waitFor(() => expect(ctx.store.get().importStatus.phase).toBe("complete"));
    expect(ctx.store.get().tracks[0]?.djSource).toBeUndefined();
    importPaths(ctx, ["/dj/rekordbox.xml"]);
    await vi.waitFor(() => expect(ctx.store.get().djImport).not.toBeNull());
    confirmDjImport(ctx, ["Warmup"], importPaths);
    await vi.waitFor(() =>
      expect(ctx.store.get().tracks[0]?.djSource).toEqual({ collectionFile: "/dj/rekordbox.xml", playlists: ["Warmup"] }),
    );
    expect(ctx.store.get().tracks).toHaveLength(1);
  });

  it("says why a collection cannot be read", async () => {
    const ctx = driverContext({
      handlers: {
        read_dj_collection: () => {
          throw "Not a valid rekordbox XML file: line 3: Start-end tags mismatch";
        },
      },
    });
    importPaths(ctx, ["/dj/broken.xml"]);
    await vi.waitFor(() =>
      expect(ctx.store.get().notice?.text).toBe(
        "Could not read /dj/broken.xml: Not a valid rekordbox XML file: line 3: Start-end tags mismatch",
      ),
    );
  });
});

describe("the export for DJ software", () => {
  const done = track("/m/a.wav", {
    stage: "Completed",
    plan: { destinationPath: "/out/a.wav" } as never,
    verification: { verificationStatus: "Passed" } as never,
  });
  const waiting = track("/m/b.flac", { stage: "Ready" });

  it("asks where with the save dialog and sends the tracks with outputs and their sources", async () => {
    const calls: unknown[] = [];
    const ctx = driverContext({
      handlers: {
        pick_file_dialog: (args) => {
          calls.push(args);
          return "/exports/set.xml";
        },
        export_for_dj_software: (args) => {
          calls.push(args);
          return { written: ["rekordbox XML (1 track): /exports/set.xml"], warnings: ["b: left out"] };
        },
      },
      state: {
        tracks: [done, waiting],
        destinationDir: "/out",
        targetLufs: -9,
        djSources: { "/m/a.wav": { collectionFile: "/dj/rekordbox.xml", playlists: ["Gigs/Club/Peak"] } },
      },
    });
    const lines = await exportForDjSoftware(ctx, "rekordbox");
    expect(lines).toEqual(["Exported rekordbox XML (1 track): /exports/set.xml", "b: left out"]);
    expect(calls[0]).toMatchObject({ save: true, suggestedName: "lumetra-rekordbox.xml", initialDir: "/out", extensions: ["xml"] });
    expect(calls[1]).toMatchObject({
      format: "rekordbox",
      destination: "/exports/set.xml",
      targetLufs: -9,
      tracks: [{ outputPath: "/out/a.wav", collectionFile: "/dj/rekordbox.xml", playlists: ["Gigs/Club/Peak"] }],
    });
  });

  it("writes nothing when the dialog is cancelled; lists and crates go to a folder", async () => {
    const asked: string[] = [];
    const ctx = driverContext({
      handlers: {
        pick_file_dialog: () => null,
        pick_folder_dialog: () => {
          asked.push("folder");
          return null;
        },
        export_for_dj_software: () => {
          throw "must not be called";
        },
      },
      state: { tracks: [done] },
    });
    expect(await exportForDjSoftware(ctx, "traktor")).toBeNull();
    expect(await exportForDjSoftware(ctx, "serato")).toBeNull();
    expect(asked).toEqual(["folder"]);
  });
});
