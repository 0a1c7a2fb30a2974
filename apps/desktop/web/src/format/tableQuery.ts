// Search, status filters and sort orders of the track table. The result is a
// new array only when something filters or sorts; with no query it is the
// track list itself, so a caller memoising on references keeps its rows.

import type { LibraryTrack } from "../client/types";
import { isWarningVerdict, trackVerdict } from "../verdict/verdict";
import { trackFolder } from "./roots";
import { trackArtist, trackTitle, visibleShortfall } from "./track";

export type StatusFilter = "all" | "ready" | "shortfall" | "warnings" | "failed";

export const STATUS_FILTERS: readonly { id: StatusFilter; label: string }[] = [
  { id: "all", label: "All" },
  { id: "ready", label: "Ready" },
  { id: "shortfall", label: "Shortfall" },
  { id: "warnings", label: "Warnings" },
  { id: "failed", label: "Failed" },
];

export type SortKey =
  | "import"
  | "name"
  | "folder"
  | "file"
  | "djLufs"
  | "truePeak"
  | "gain"
  | "bpm"
  | "key"
  | "status";

export const SORT_OPTIONS: readonly { id: SortKey; label: string }[] = [
  { id: "import", label: "Sort: Import Order" },
  { id: "name", label: "Sort: Track Name" },
  { id: "folder", label: "Sort: Folder" },
  { id: "file", label: "Sort: File Name" },
  { id: "djLufs", label: "Sort: DJ loudness" },
  { id: "truePeak", label: "Sort: True Peak" },
  { id: "gain", label: "Sort: Gain Plan" },
  { id: "bpm", label: "Sort: BPM" },
  { id: "key", label: "Sort: Key" },
  { id: "status", label: "Sort: Status" },
];

export type SortDirection = "asc" | "desc";

export interface TableQuery {
  search: string;
  status: StatusFilter;
  sort: SortKey;
  direction: SortDirection;
}

export const DEFAULT_TABLE_QUERY: TableQuery = {
  search: "",
  status: "all",
  sort: "import",
  direction: "asc",
};

/** No saved music roots: each folder reads as the name of the folder a file is in. */
export const NO_ROOTS: readonly string[] = [];

/** A missing measurement sorts as this value, i.e. below every real one. */
export const MISSING_SORT_VALUE = -999;

/** True when the search text or a status filter narrows the list (sorting does not). */
export function isFilterActive(query: TableQuery): boolean {
  return query.search.trim() !== "" || query.status !== "all";
}

/**
 * Case-insensitive match of the file name, title, artist, container or the folder the table
 * shows (under the saved music `roots`); an empty search matches all.
 */
export function matchesSearch(track: LibraryTrack, search: string, roots: readonly string[] = NO_ROOTS): boolean {
  const needle = search.trim().toLowerCase();
  if (needle === "") return true;
  const haystacks = [
    track.source.fileName,
    trackTitle(track),
    trackArtist(track) ?? "",
    track.source.container,
    trackFolder(track.source.path, roots).label,
  ];
  return haystacks.some((text) => text.toLowerCase().includes(needle));
}

export function matchesStatus(track: LibraryTrack, status: StatusFilter): boolean {
  switch (status) {
    case "all":
      return true;
    case "ready":
      return track.stage === "Ready";
    case "shortfall":
      return visibleShortfall(track) !== null;
    case "warnings": {
      const truePeak = track.analysis?.truePeakDbtp;
      return isWarningVerdict(trackVerdict(track)) || (typeof truePeak === "number" && truePeak > 0);
    }
    case "failed":
      return track.stage === "Failed" || track.stage === "Cancelled" || trackVerdict(track).kind === "CheckFailed";
  }
}

function numericOrMissing(value: number | null | undefined): number {
  return typeof value === "number" && Number.isFinite(value) ? value : MISSING_SORT_VALUE;
}

// Case-insensitive, in the order of the page's locale.
const nameCollator = new Intl.Collator(undefined, { sensitivity: "accent" });
const keyCollator = new Intl.Collator(undefined, { sensitivity: "accent", numeric: true });

function sortValue(track: LibraryTrack, key: Exclude<SortKey, "import">, roots: readonly string[]): string | number {
  switch (key) {
    case "name":
      return trackTitle(track);
    case "folder":
      return trackFolder(track.source.path, roots).label;
    case "file":
      return track.source.fileName;
    case "djLufs":
      return numericOrMissing(track.analysis?.representativeDjLufs);
    case "truePeak":
      return numericOrMissing(track.analysis?.truePeakDbtp);
    case "gain":
      return numericOrMissing(track.plan?.appliedGainDb);
    case "bpm":
      return numericOrMissing(track.source.metadataSummary.bpm);
    case "key":
      return track.source.metadataSummary.key?.trim() ?? "";
    case "status":
      return track.stage;
  }
}

function compareValues(key: Exclude<SortKey, "import">, a: string | number, b: string | number): number {
  if (key === "name") return nameCollator.compare(a as string, b as string);
  // "2A" before "10A" (Camelot), "A minor" before "B minor", "Disc 2" before "Disc 10"; a
  // missing key or folder sorts first.
  if (key === "key" || key === "folder" || key === "file") return keyCollator.compare(a as string, b as string);
  if (typeof a === "number" && typeof b === "number") return a - b;
  return a < b ? -1 : a > b ? 1 : 0;
}

/**
 * The rows the table shows, in display order; folders are those under the saved music `roots`.
 * Equal keys keep import order in both directions, so the order is stable while values update.
 */
export function applyTableQuery(
  tracks: readonly LibraryTrack[],
  query: TableQuery,
  roots: readonly string[] = NO_ROOTS,
): readonly LibraryTrack[] {
  const filtering = isFilterActive(query);
  if (!filtering && query.sort === "import") return tracks;
  const shown = filtering
    ? tracks.filter((track) => matchesStatus(track, query.status) && matchesSearch(track, query.search, roots))
    : tracks.slice();
  if (query.sort === "import") return shown;
  // Keys are computed once per track, not once per comparison.
  const key = query.sort;
  const sign = query.direction === "desc" ? -1 : 1;
  const keyed = shown.map((track, index) => ({ track, index, value: sortValue(track, key, roots) }));
  keyed.sort((a, b) => sign * compareValues(key, a.value, b.value) || a.index - b.index);
  return keyed.map((entry) => entry.track);
}

/** One result of the table's query, kept to answer the next one. */
export interface ShownRows {
  tracks: readonly LibraryTrack[];
  query: TableQuery;
  roots: readonly string[];
  shown: readonly LibraryTrack[];
}

/** The track with another track's progress: equal to `other` when progress is all that differs. */
function withProgressOf(track: LibraryTrack, other: LibraryTrack): LibraryTrack {
  const copy: LibraryTrack = { ...track };
  if (other.progress === undefined) delete copy.progress;
  else copy.progress = other.progress;
  return copy;
}

function sameFields(a: LibraryTrack, b: LibraryTrack): boolean {
  const keys = Object.keys(a) as (keyof LibraryTrack)[];
  return keys.length === Object.keys(b).length && keys.every((key) => a[key] === b[key]);
}

/**
 * `applyTableQuery` for a list that may differ from the previous one only in
 * the progress of tracks being processed (no search, filter or order reads
 * it): then the previous rows keep their places with the new track records,
 * without filtering and sorting the whole library again on every frame of a
 * batch.
 */
export function applyTableQueryAfter(
  previous: ShownRows | null,
  tracks: readonly LibraryTrack[],
  query: TableQuery,
  roots: readonly string[] = NO_ROOTS,
): readonly LibraryTrack[] {
  const trivial = !isFilterActive(query) && query.sort === "import";
  const again = () => applyTableQuery(tracks, query, roots);
  if (trivial || previous === null || previous.query !== query || previous.roots !== roots) return again();
  const before = previous.tracks;
  if (before.length !== tracks.length) return again();
  const replaced = new Map<string, LibraryTrack>();
  for (let i = 0; i < tracks.length; i += 1) {
    const next = tracks[i]!;
    const last = before[i]!;
    if (next === last) continue;
    if (next.id !== last.id || !sameFields(withProgressOf(last, next), next)) return again();
    replaced.set(next.id, next);
  }
  if (replaced.size === 0) return previous.shown;
  return previous.shown.map((track) => replaced.get(track.id) ?? track);
}
