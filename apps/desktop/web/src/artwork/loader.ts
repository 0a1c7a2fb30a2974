// The page's cache and throttle for embedded cover pictures. The back end
// reads the file again on every call and answers with a data URL that can be
// megabytes long, so the page asks at most twice at a time, shares one load
// per picture between every element that shows it, and keeps only the most
// recent pictures.
//
// Runs on the page's script thread; no locking is needed.

import type { ArtworkResult } from "../client/types";

/** What identifies one picture: the file, its content and the picture's own hash. */
export interface ArtworkSource {
  path: string;
  fingerprint: string;
  artworkHash?: string | null;
}

export function artworkKey(source: ArtworkSource): string {
  return `${source.path}:${source.fingerprint}:${source.artworkHash ?? ""}`;
}

export const UNSUPPORTED_ARTWORK = "Unsupported artwork data";

/** The only answers shown: PNG, JPEG or WebP as Base64 data URLs (or null for "no picture"). */
export const ARTWORK_DATA_URL = /^data:image\/(png|jpeg|webp);base64,[A-Za-z0-9+/=]+$/;

export interface ArtworkLimits {
  /** Back-end calls running at once. */
  concurrency: number;
  /** Entries kept (pending and finished). */
  maxEntries: number;
  /** Characters of all stored data URLs together. */
  maxTotalChars: number;
}

export const DEFAULT_ARTWORK_LIMITS: ArtworkLimits = {
  concurrency: 2,
  maxEntries: 32,
  maxTotalChars: 12 * 1024 * 1024,
};

export type FetchArtwork = (path: string) => Promise<ArtworkResult | unknown>;

/** A finished load as `peek` reports it. */
export type ArtworkPeek = { status: "pending" } | { status: "done"; dataUrl: string | null } | undefined;

export interface ArtworkLoader {
  /**
   * The picture's data URL, or null when the file has none. A key already
   * present (pending or finished) returns the same promise. Rejects with the
   * back end's error or with "Unsupported artwork data"; a failed load is
   * forgotten, so the next call tries again.
   */
  load(source: ArtworkSource): Promise<string | null>;
  /** What is known about a key without starting anything. */
  peek(key: string): ArtworkPeek;
  /** Forgets a key (a retry); a load in flight still settles for its callers. */
  evict(key: string): void;
  /** Entries held, oldest first (for inspection and tests). */
  keys(): string[];
  /** Characters of the stored data URLs. */
  storedChars(): number;
}

interface Entry {
  promise: Promise<string | null>;
  done: boolean;
  dataUrl: string | null;
}

export function createArtworkLoader(
  fetchArtwork: FetchArtwork,
  limits: ArtworkLimits = DEFAULT_ARTWORK_LIMITS,
): ArtworkLoader {
  // Insertion order is age: the first key is the oldest.
  const entries = new Map<string, Entry>();
  const waiting: (() => void)[] = [];
  let running = 0;
  let chars = 0;

  const remove = (key: string) => {
    const entry = entries.get(key);
    if (entry === undefined) return;
    entries.delete(key);
    if (entry.done && entry.dataUrl !== null) chars -= entry.dataUrl.length;
  };

  const evictOverLimits = () => {
    for (const key of entries.keys()) {
      if (entries.size <= limits.maxEntries && chars <= limits.maxTotalChars) break;
      remove(key);
    }
  };

  const pump = () => {
    while (running < limits.concurrency && waiting.length > 0) {
      running += 1;
      waiting.shift()!();
    }
  };

  /** Runs `task` when a slot is free, first come first served. */
  const throttled = <T>(task: () => Promise<T>): Promise<T> =>
    new Promise<T>((resolve, reject) => {
      waiting.push(() => {
        let settled: Promise<T>;
        try {
          settled = task();
        } catch (error) {
          settled = Promise.reject(error);
        }
        settled.then(resolve, reject).finally(() => {
          running -= 1;
          pump();
        });
      });
      pump();
    });

  const validate = (answer: unknown): string | null => {
    if (answer === null || answer === undefined) return null;
    if (typeof answer === "string" && ARTWORK_DATA_URL.test(answer)) return answer;
    throw new Error(UNSUPPORTED_ARTWORK);
  };

  return {
    load(source) {
      const key = artworkKey(source);
      const existing = entries.get(key);
      if (existing !== undefined) return existing.promise;

      const entry: Entry = { promise: Promise.resolve(null), done: false, dataUrl: null };
      entry.promise = throttled(() => fetchArtwork(source.path)).then(
        (answer) => {
          const dataUrl = validate(answer);
          // Only the entry this load belongs to is updated: it may have been
          // evicted (and even replaced by a newer load) meanwhile.
          if (entries.get(key) === entry) {
            entry.done = true;
            entry.dataUrl = dataUrl;
            if (dataUrl !== null) chars += dataUrl.length;
            evictOverLimits();
          }
          return dataUrl;
        },
      );
      entry.promise.catch(() => {
        if (entries.get(key) === entry) entries.delete(key);
      });
      entries.set(key, entry);
      evictOverLimits();
      return entry.promise;
    },
    peek(key) {
      const entry = entries.get(key);
      if (entry === undefined) return undefined;
      return entry.done ? { status: "done", dataUrl: entry.dataUrl } : { status: "pending" };
    },
    evict: remove,
    keys: () => [...entries.keys()],
    storedChars: () => chars,
  };
}
