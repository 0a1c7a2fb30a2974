// User preferences kept in the webview's local storage. Reading never fails:
// an unreadable or invalid value counts as absent. Writing never throws: a
// failure is logged and the page goes on with the value in memory.

import type { DestinationLayout } from "../client/types";

export const STORAGE_KEYS = {
  destinationDir: "lumetra_destination_dir",
  rootMusicFolders: "lumetra_root_music_folders",
  workerCount: "lumetra_worker_count",
  enableNotifications: "lumetra_enable_notifications",
  destinationLayout: "lumetra_destination_layout",
} as const;

export const DEFAULT_WORKER_COUNT = 4;
export const MIN_WORKER_COUNT = 1;
/** The most workers offered until the back end has said how many cores the machine has. */
export const DEFAULT_WORKER_LIMIT = 8;
/** The most workers ever stored (as many as lumetra-cli's -j takes). */
export const MAX_WORKER_COUNT = 256;

/** The part of the Web Storage interface we use; tests pass their own. */
export type KeyValueStorage = Pick<Storage, "getItem" | "setItem">;

/** The page's local storage, or null where touching it throws (privacy modes, sandboxing). */
export function defaultStorage(): KeyValueStorage | null {
  try {
    return typeof window !== "undefined" ? window.localStorage : null;
  } catch {
    return null;
  }
}

function readRaw(storage: KeyValueStorage | null, key: string): string | null {
  if (storage === null) return null;
  try {
    return storage.getItem(key);
  } catch (error) {
    console.warn(`Could not read "${key}" from local storage:`, error);
    return null;
  }
}

function writeRaw(storage: KeyValueStorage | null, key: string, value: string): void {
  if (storage === null) {
    console.warn(`Could not write "${key}": local storage is unavailable`);
    return;
  }
  try {
    storage.setItem(key, value);
  } catch (error) {
    console.warn(`Could not write "${key}" to local storage:`, error);
  }
}

// ---- Destination folder ----

/** The stored destination; blank or unreadable counts as absent. */
export function readDestinationDir(storage = defaultStorage()): string | undefined {
  const raw = readRaw(storage, STORAGE_KEYS.destinationDir);
  if (raw === null) return undefined;
  const trimmed = raw.trim();
  return trimmed === "" ? undefined : trimmed;
}

/** Stores the trimmed folder; an empty value is not written. Returns what was stored, if anything. */
export function writeDestinationDir(dir: string, storage = defaultStorage()): string | undefined {
  const trimmed = dir.trim();
  if (trimmed === "") return undefined;
  writeRaw(storage, STORAGE_KEYS.destinationDir, trimmed);
  return trimmed;
}

// ---- Saved music roots ----

/** Keeps non-blank strings, first occurrence of each, in order. */
export function normalizeRootFolders(values: readonly unknown[]): string[] {
  const seen = new Set<string>();
  const result: string[] = [];
  for (const value of values) {
    if (typeof value !== "string" || value.trim() === "" || seen.has(value)) continue;
    seen.add(value);
    result.push(value);
  }
  return result;
}

/** The stored roots; unreadable JSON or anything but an array gives an empty list. */
export function readRootMusicFolders(storage = defaultStorage()): string[] {
  const raw = readRaw(storage, STORAGE_KEYS.rootMusicFolders);
  if (raw === null) return [];
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return [];
  }
  return Array.isArray(parsed) ? normalizeRootFolders(parsed) : [];
}

/** Stores the roots without duplicates or blanks; returns the list as stored. */
export function writeRootMusicFolders(
  roots: readonly string[],
  storage = defaultStorage(),
): string[] {
  const cleaned = normalizeRootFolders(roots);
  writeRaw(storage, STORAGE_KEYS.rootMusicFolders, JSON.stringify(cleaned));
  return cleaned;
}

// ---- Worker count ----

/** Rounds and clamps any number to 1..limit; a non-number gives the default (within the limit). */
export function clampWorkerCount(value: number, limit = MAX_WORKER_COUNT): number {
  const most = Math.max(MIN_WORKER_COUNT, Math.min(limit, MAX_WORKER_COUNT));
  const count = Number.isFinite(value) ? Math.round(value) : DEFAULT_WORKER_COUNT;
  return Math.min(most, Math.max(MIN_WORKER_COUNT, count));
}

/** The stored count, accepted only as a decimal integer from 1 to 256. */
export function readWorkerCount(storage = defaultStorage()): number | undefined {
  const raw = readRaw(storage, STORAGE_KEYS.workerCount);
  if (raw === null) return undefined;
  const text = raw.trim();
  if (!/^\d+$/.test(text)) return undefined;
  const value = Number(text);
  return value >= MIN_WORKER_COUNT && value <= MAX_WORKER_COUNT ? value : undefined;
}

/** Stores the count rounded and clamped to 1..limit; returns it. */
export function writeWorkerCount(
  value: number,
  storage = defaultStorage(),
  limit = MAX_WORKER_COUNT,
): number {
  const count = clampWorkerCount(value, limit);
  writeRaw(storage, STORAGE_KEYS.workerCount, String(count));
  return count;
}

// ---- Notifications ----

export function readNotificationsEnabled(storage = defaultStorage()): boolean | undefined {
  const raw = readRaw(storage, STORAGE_KEYS.enableNotifications);
  if (raw === "true") return true;
  if (raw === "false") return false;
  return undefined;
}

export function writeNotificationsEnabled(enabled: boolean, storage = defaultStorage()): void {
  writeRaw(storage, STORAGE_KEYS.enableNotifications, enabled ? "true" : "false");
}

// ---- Destination layout ----

export function readDestinationLayout(storage = defaultStorage()): DestinationLayout | undefined {
  const raw = readRaw(storage, STORAGE_KEYS.destinationLayout);
  return raw === "Flat" || raw === "KeepFolderStructure" ? raw : undefined;
}

export function writeDestinationLayout(layout: DestinationLayout, storage = defaultStorage()): void {
  writeRaw(storage, STORAGE_KEYS.destinationLayout, layout);
}

// ---- All of them at start ----

/** What storage holds at start; undefined fields take their defaults in the state. */
export interface Preferences {
  destinationDir: string | undefined;
  musicRoots: string[];
  workerCount: number | undefined;
  notificationsEnabled: boolean | undefined;
  destinationLayout: DestinationLayout | undefined;
}

export function readPreferences(storage = defaultStorage()): Preferences {
  return {
    destinationDir: readDestinationDir(storage),
    musicRoots: readRootMusicFolders(storage),
    workerCount: readWorkerCount(storage),
    notificationsEnabled: readNotificationsEnabled(storage),
    destinationLayout: readDestinationLayout(storage),
  };
}
