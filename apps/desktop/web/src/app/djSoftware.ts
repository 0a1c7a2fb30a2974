// DJ software in the window: a collection or playlist file (dropped, or chosen with "Import
// from DJ software...") opens the choice of its playlists, the chosen tracks are imported by
// path and remember where they came from; "Export for DJ software..." writes the file that
// points the DJ program at the processed copies, with the source entries' cues and grids.

import type { DjCollection, DjExportFormat, DjPlaylistNode } from "../client/contract";
import type { DjSource } from "../client/types";
import { errorText } from "../client/transport";
import { isBatchBusy } from "../state/appState";
import type { AppContext } from "./context";

/** What the file dialog offers and what a drop is taken as: the collection and list files. */
export const COLLECTION_EXTENSIONS: readonly string[] = ["xml", "nml", "m3u", "m3u8", "crate"];

export function isCollectionFile(path: string): boolean {
  const dot = path.lastIndexOf(".");
  const slash = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return dot > slash && COLLECTION_EXTENSIONS.includes(path.slice(dot + 1).toLowerCase());
}


/** Every playlist of the tree as "Folder/Sub/Playlist", folders first, in the file's order. */
export function playlistNames(nodes: readonly DjPlaylistNode[], prefix = ""): string[] {
  const names: string[] = [];
  for (const node of nodes) {
    const name = prefix === "" ? node.name : `${prefix}/${node.name}`;
    names.push(name);
    names.push(...playlistNames(node.children, name));
  }
  return names;
}

function nodeNamed(nodes: readonly DjPlaylistNode[], name: string): DjPlaylistNode | undefined {
  let level = nodes;
  let found: DjPlaylistNode | undefined;
  for (const part of name.split("/")) {
    found = level.find((node) => node.name === part);
    if (found === undefined) return undefined;
    level = found.children;
  }
  return found;
}

function tracksOf(node: DjPlaylistNode, into: number[]): void {
  for (const track of node.tracks) if (!into.includes(track)) into.push(track);
  for (const child of node.children) tracksOf(child, into);
}

export interface DjChoice {
  /** Files to import, each once, in the playlists' order. */
  paths: string[];
  /** Tracks whose files are missing or not on this machine, with the playlists naming them. */
  missing: { location: string; playlists: string[] }[];
  /** Per imported path: where it came from. */
  sources: Record<string, DjSource>;
}

/** The tracks of the chosen playlists (or of the whole collection when none is chosen). */
export function chooseDjTracks(collection: DjCollection, chosen: readonly string[]): DjChoice {
  const indices: number[] = [];
  if (chosen.length === 0) {
    collection.tracks.forEach((_, index) => indices.push(index));
  } else {
    for (const name of chosen) {
      const node = nodeNamed(collection.playlists, name);
      if (node !== undefined) tracksOf(node, indices);
    }
  }
  const naming = (index: number): string[] =>
    chosen.filter((name) => {
      const node = nodeNamed(collection.playlists, name);
      if (node === undefined) return false;
      const below: number[] = [];
      tracksOf(node, below);
      return below.includes(index);
    });
  const choice: DjChoice = { paths: [], missing: [], sources: {} };
  for (const index of indices) {
    const track = collection.tracks[index];
    if (track === undefined) continue;
    const playlists = naming(index);
    if (!track.exists || track.path === null) {
      choice.missing.push({ location: track.path ?? track.location, playlists });
      continue;
    }
    if (!(track.path in choice.sources)) choice.paths.push(track.path);
    choice.sources[track.path] = { collectionFile: collection.path, playlists };
  }
  return choice;
}

/** Reads the collection and opens the choice of its playlists. */
export async function openDjCollection(ctx: AppContext, path: string): Promise<void> {
  try {
    const collection = await ctx.api.readDjCollection(path);
    if (!ctx.isActive()) return;
    ctx.store.set({ djImport: collection });
  } catch (error) {
    ctx.notices.show(`Could not read ${path}: ${errorText(error)}`);
  }
}

/** "Import from DJ software...": the file dialog, then the choice of playlists. */
export async function importFromDjSoftware(ctx: AppContext): Promise<void> {
  if (isBatchBusy(ctx.store.get())) return;
  let file: string | null;
  try {
    file = await ctx.api.pickFileDialog({
      title: "Import from DJ Software",
      filterName: "DJ collections and playlists (*.xml, *.nml, *.m3u, *.m3u8, *.crate)",
      extensions: [...COLLECTION_EXTENSIONS],
    });
  } catch (error) {
    ctx.notices.show(`Could not select a collection: ${errorText(error)}`);
    return;
  }
  if (file !== null && file !== "") await openDjCollection(ctx, file);
}

/** The import of the chosen playlists; `importPaths` is the one import entry point. */
export function confirmDjImport(
  ctx: AppContext,
  chosen: readonly string[],
  importPaths: (ctx: AppContext, paths: readonly string[]) => boolean,
): void {
  const collection = ctx.store.get().djImport;
  if (collection === null) return;
  const choice = chooseDjTracks(collection, chosen);
  ctx.store.set({ djImport: null, djSources: { ...ctx.store.get().djSources, ...choice.sources } });
  if (choice.paths.length > 0) importPaths(ctx, choice.paths);
  if (choice.missing.length > 0) {
    const first = choice.missing[0]!;
    const where = first.playlists.length > 0 ? ` (in playlist "${first.playlists[0]}")` : "";
    const more = choice.missing.length > 1 ? ` and ${choice.missing.length - 1} more` : "";
    ctx.notices.show(`Missing file: ${first.location}${where}${more}`);
  }
}

export const DJ_FORMATS: readonly { format: DjExportFormat; label: string; file?: string }[] = [
  { format: "rekordbox", label: "rekordbox XML", file: "lumetra-rekordbox.xml" },
  { format: "traktor", label: "Traktor NML", file: "lumetra-collection.nml" },
  { format: "m3u8", label: "M3U8 playlists" },
  { format: "serato", label: "Serato crates" },
];

/**
 * Asks where (a save dialog for one file, a folder dialog for lists and crates) and writes
 * the export for every track with an output. Answers the lines to show, or null when the
 * dialog was cancelled.
 */
export async function exportForDjSoftware(
  ctx: AppContext,
  format: DjExportFormat,
): Promise<string[] | null> {
  const state = ctx.store.get();
  const entry = DJ_FORMATS.find((candidate) => candidate.format === format)!;
  const start = state.destinationDir.trim() === "" ? null : state.destinationDir;
  let destination: string | null;
  try {
    destination =
      entry.file !== undefined
        ? await ctx.api.pickFileDialog({
            title: `Export for ${entry.label}`,
            save: true,
            suggestedName: entry.file,
            initialDir: start,
            filterName: entry.label,
            extensions: [entry.file.slice(entry.file.lastIndexOf(".") + 1)],
          })
        : await ctx.api.pickFolderDialog(start);
  } catch (error) {
    return [`Could not choose where to export: ${errorText(error)}`];
  }
  if (destination === null || destination === "") return null;
  const tracks = state.tracks.flatMap((track) => {
    const output = track.plan?.destinationPath;
    const made = track.stage === "Completed" || track.stage === "CompletedWithWarnings" || track.stage === "UpToDate";
    if (!made || track.verification === undefined || output === undefined || output === "") return [];
    const source = track.djSource ?? state.djSources[track.source.path];
    return [
      {
        source: track.source,
        outputPath: output,
        verification: track.verification,
        collectionFile: source?.collectionFile ?? null,
        playlists: source?.playlists ?? [],
      },
    ];
  });
  try {
    const outcome = await ctx.api.exportForDjSoftware({
      format,
      destination,
      targetLufs: state.targetLufs,
      musicRoots: [...state.musicRoots],
      tracks,
    });
    return [...outcome.written.map((line) => `Exported ${line}`), ...outcome.warnings];
  } catch (error) {
    return [`Could not export for ${entry.label}: ${errorText(error)}`];
  }
}
