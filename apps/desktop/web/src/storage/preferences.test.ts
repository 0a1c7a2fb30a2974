import { describe, expect, it, vi } from "vitest";
import { createInitialState } from "../state/appState";
import { memoryStorage } from "../testing/fakes";
import {
  readDestinationDir,
  readDestinationLayout,
  readNotificationsEnabled,
  readPreferences,
  readRootMusicFolders,
  readWorkerCount,
  STORAGE_KEYS,
  writeDestinationDir,
  writeDestinationLayout,
  writeRootMusicFolders,
  writeWorkerCount,
  type KeyValueStorage,
} from "./preferences";

const with_ = (key: string, value: string | null) =>
  memoryStorage(value === null ? {} : { [key]: value });

describe("lumetra_worker_count", () => {
  it.each([
    [null, 4],
    ["0", 4],
    ["257", 4],
    ["abc", 4],
    ["", 4],
    ["-1", 4],
    ["4.5", 4],
    ["2e0", 4],
    ["1", 1],
    ["8", 8],
    // More than 8 is kept; the machine's cores bound it once the back end has said them.
    ["12", 12],
    [" 3 ", 3],
    ["06", 6],
  ])("stored %j starts with %i workers", (stored, workers) => {
    const storage = with_(STORAGE_KEYS.workerCount, stored);
    expect(createInitialState(readPreferences(storage), false).workerCount).toBe(workers);
  });

  it.each([
    [0, 16, 1],
    [9, 16, 9],
    [17, 16, 16],
    [12, 8, 8],
    [3.4, 16, 3],
    [3.6, 16, 4],
    [-20, 16, 1],
    [Number.NaN, 16, 4],
    [Number.NaN, 2, 2],
  ])("writing %d with %i cores stores %s", (value, cores, stored) => {
    const storage = memoryStorage();
    expect(writeWorkerCount(value, storage, cores)).toBe(stored);
    expect(storage.data.get(STORAGE_KEYS.workerCount)).toBe(String(stored));
    expect(readWorkerCount(storage)).toBe(stored);
  });
});

describe("lumetra_destination_layout", () => {
  it.each([
    [null, "KeepFolderStructure"],
    ["flat", "KeepFolderStructure"],
    ["Folders", "KeepFolderStructure"],
    ["Flat", "Flat"],
    ["KeepFolderStructure", "KeepFolderStructure"],
  ])("stored %j starts with %s", (stored, layout) => {
    const storage = with_(STORAGE_KEYS.destinationLayout, stored);
    expect(createInitialState(readPreferences(storage), false).destinationLayout).toBe(layout);
  });

  it("keeps what was written", () => {
    const storage = memoryStorage();
    writeDestinationLayout("KeepFolderStructure", storage);
    expect(storage.data.get("lumetra_destination_layout")).toBe("KeepFolderStructure");
    expect(readDestinationLayout(storage)).toBe("KeepFolderStructure");
  });
});

describe("lumetra_destination_dir", () => {
  it.each([
    [null, undefined],
    ["", undefined],
    ["    ", undefined],
    ["\t\n", undefined],
    ["/home/dj/Out", "/home/dj/Out"],
    ["  /home/dj/Out  ", "/home/dj/Out"],
  ])("stored %j reads as %j", (stored, expected) => {
    expect(readDestinationDir(with_(STORAGE_KEYS.destinationDir, stored))).toBe(expected);
  });

  it("writes the trimmed folder and never an empty one", () => {
    const storage = memoryStorage({ [STORAGE_KEYS.destinationDir]: "/old" });
    writeDestinationDir("   ", storage);
    expect(storage.data.get(STORAGE_KEYS.destinationDir)).toBe("/old");
    writeDestinationDir("  /new dir  ", storage);
    expect(storage.data.get(STORAGE_KEYS.destinationDir)).toBe("/new dir");
  });
});

describe("lumetra_root_music_folders", () => {
  it.each([
    [null, []],
    ["not json", []],
    ['{"a":1}', []],
    ['"/music"', []],
    ["null", []],
    ['["/a", 3, null, "", "  ", {"p":"/x"}, "/b"]', ["/a", "/b"]],
    ['["/a", "/b", "/a"]', ["/a", "/b"]],
    ['["/Music/House", "/Music/house"]', ["/Music/House", "/Music/house"]],
  ])("stored %j reads as %j", (stored, expected) => {
    expect(readRootMusicFolders(with_(STORAGE_KEYS.rootMusicFolders, stored))).toEqual(expected);
  });

  it("writes the list without duplicates or blanks, in insertion order", () => {
    const storage = memoryStorage();
    const written = writeRootMusicFolders(["/b", "/a", "/b", " ", "/c", "/a"], storage);
    expect(written).toEqual(["/b", "/a", "/c"]);
    expect(JSON.parse(storage.data.get(STORAGE_KEYS.rootMusicFolders)!)).toEqual(["/b", "/a", "/c"]);
  });
});

describe("lumetra_enable_notifications", () => {
  it.each([
    [null, true],
    ["true", true],
    ["false", false],
    ["FALSE", true],
    ["0", true],
  ])("stored %j starts with notifications %s", (stored, enabled) => {
    const storage = with_(STORAGE_KEYS.enableNotifications, stored);
    expect(createInitialState(readPreferences(storage), false).notificationsEnabled).toBe(enabled);
  });

  it("reads only the two exact words", () => {
    expect(readNotificationsEnabled(with_(STORAGE_KEYS.enableNotifications, "yes"))).toBeUndefined();
  });
});

describe("storage failures", () => {
  const broken: KeyValueStorage = {
    getItem: () => {
      throw new Error("SecurityError");
    },
    setItem: () => {
      throw new Error("QuotaExceededError");
    },
  };

  it("count as absent on read", () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(readPreferences(broken)).toEqual({
      destinationDir: undefined,
      musicRoots: [],
      workerCount: undefined,
      notificationsEnabled: undefined,
      destinationLayout: undefined,
    });
    expect(readPreferences(null).musicRoots).toEqual([]);
  });

  it("are only logged on write", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(writeWorkerCount(5, broken)).toBe(5);
    expect(() => writeDestinationDir("/x", broken)).not.toThrow();
    expect(writeRootMusicFolders(["/a", "/a"], broken)).toEqual(["/a"]);
    expect(warn).toHaveBeenCalledTimes(3);
  });
});
