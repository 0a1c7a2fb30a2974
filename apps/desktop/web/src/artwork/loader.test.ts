import { describe, expect, it } from "vitest";
import { deferred, type Deferred } from "../testing/fakes";
import { artworkKey, createArtworkLoader, UNSUPPORTED_ARTWORK, type ArtworkLimits } from "./loader";
import { artworkInitials, artworkVariant } from "./placeholder";

const PNG = "data:image/png;base64,iVBORw0KGgo=";

/** A scripted back end: every call waits until the test answers it. */
function scriptedBackend() {
  const calls: { path: string; answer: Deferred<unknown> }[] = [];
  const fetch = (path: string) => {
    const answer = deferred<unknown>();
    calls.push({ path, answer });
    return answer.promise;
  };
  return { calls, fetch };
}

const flush = () => new Promise<void>((resolve) => setTimeout(resolve, 0));
const source = (name: string, hash: string | null = null) => ({ path: `/m/${name}`, fingerprint: "f".repeat(64), artworkHash: hash });

describe("artwork loader", () => {
  it("keys a picture by path, fingerprint and artwork hash", () => {
    expect(artworkKey({ path: "/m/a.mp3", fingerprint: "abc", artworkHash: "h1" })).toBe("/m/a.mp3:abc:h1");
    expect(artworkKey({ path: "/m/a.mp3", fingerprint: "abc", artworkHash: null })).toBe("/m/a.mp3:abc:");
    expect(artworkKey({ path: "/m/a.mp3", fingerprint: "abc" })).toBe("/m/a.mp3:abc:");
  });

  it("runs two loads at a time, first in first out, and shares a load per key", async () => {
    const backend = scriptedBackend();
    const loader = createArtworkLoader(backend.fetch);
    const a = loader.load(source("a"));
    const b = loader.load(source("b"));
    const c = loader.load(source("c"));
    const d = loader.load(source("d"));
    expect(loader.load(source("a"))).toBe(a);
    await flush();
    expect(backend.calls.map((call) => call.path)).toEqual(["/m/a", "/m/b"]);

    // Finishing the second frees one slot: the oldest waiting load (c) starts.
    backend.calls[1]!.answer.resolve(null);
    await expect(b).resolves.toBeNull();
    await flush();
    expect(backend.calls.map((call) => call.path)).toEqual(["/m/a", "/m/b", "/m/c"]);

    // A failure frees its slot too.
    backend.calls[0]!.answer.reject(new Error("Unable to read embedded artwork"));
    await expect(a).rejects.toThrow("Unable to read embedded artwork");
    await flush();
    expect(backend.calls.map((call) => call.path)).toEqual(["/m/a", "/m/b", "/m/c", "/m/d"]);

    backend.calls[2]!.answer.resolve(PNG);
    backend.calls[3]!.answer.resolve(null);
    await expect(c).resolves.toBe(PNG);
    await expect(d).resolves.toBeNull();
    // A finished key still answers with the same promise and no new call.
    expect(loader.load(source("c"))).toBe(c);
    expect(loader.peek(artworkKey(source("c")))).toEqual({ status: "done", dataUrl: PNG });
    expect(backend.calls).toHaveLength(4);
  });

  const answers: { name: string; answer: unknown; ok: boolean }[] = [
    { name: "png", answer: PNG, ok: true },
    { name: "jpeg", answer: "data:image/jpeg;base64,/9j/4AAQ", ok: true },
    { name: "webp", answer: "data:image/webp;base64,UklGRg==", ok: true },
    { name: "null", answer: null, ok: true },
    { name: "bmp", answer: "data:image/bmp;base64,Qk0=", ok: false },
    { name: "gif", answer: "data:image/gif;base64,R0lGOD==", ok: false },
    { name: "svg", answer: "data:image/svg+xml;base64,PHN2Zz4=", ok: false },
    { name: "not base64", answer: "data:image/png;base64,<script>", ok: false },
    { name: "empty payload", answer: "data:image/png;base64,", ok: false },
    { name: "trailing newline", answer: `${PNG}\n`, ok: false },
    { name: "remote address", answer: "https://example.invalid/a.png", ok: false },
    { name: "a number", answer: 42, ok: false },
  ];
  it.each(answers)("accepts only png, jpeg or webp data URLs: $name", async ({ answer, ok }) => {
    const backend = scriptedBackend();
    const loader = createArtworkLoader(backend.fetch);
    const load = loader.load(source("a"));
    await flush();
    backend.calls[0]!.answer.resolve(answer);
    if (ok) await expect(load).resolves.toBe(answer);
    else await expect(load).rejects.toThrow(UNSUPPORTED_ARTWORK);
  });

  it("forgets a failed load so the next request tries again", async () => {
    const backend = scriptedBackend();
    const loader = createArtworkLoader(backend.fetch);
    const first = loader.load(source("a"));
    await flush();
    backend.calls[0]!.answer.resolve("data:image/bmp;base64,Qk0=");
    await expect(first).rejects.toThrow("Unsupported artwork data");
    expect(loader.peek(artworkKey(source("a")))).toBeUndefined();

    const second = loader.load(source("a"));
    expect(second).not.toBe(first);
    await flush();
    expect(backend.calls).toHaveLength(2);
    backend.calls[1]!.answer.resolve(PNG);
    await expect(second).resolves.toBe(PNG);
  });

  it("evicts the oldest entry beyond 32; asking for it again calls the back end again", async () => {
    let calls = 0;
    const loader = createArtworkLoader(async () => {
      calls += 1;
      return PNG;
    });
    for (let i = 0; i < 33; i += 1) await loader.load(source(`t${i}`));
    expect(calls).toBe(33);
    expect(loader.keys()).toHaveLength(32);
    expect(loader.keys()[0]).toBe(artworkKey(source("t1")));
    expect(loader.peek(artworkKey(source("t0")))).toBeUndefined();

    await loader.load(source("t0"));
    expect(calls).toBe(34);
    expect(loader.peek(artworkKey(source("t1")))).toBeUndefined();
    // A picture still held costs nothing.
    await loader.load(source("t20"));
    expect(calls).toBe(34);
  });

  it("evicts the oldest pictures while their data URLs together exceed the character budget", async () => {
    const limits: ArtworkLimits = { concurrency: 2, maxEntries: 32, maxTotalChars: 100 };
    const url = (n: number) => `data:image/png;base64,${"A".repeat(n - 22)}`; // n characters in all
    const sizes: Record<string, number> = { "/m/a": 40, "/m/b": 40, "/m/c": 30, "/m/d": 95, "/m/none": 0 };
    const loader = createArtworkLoader(async (path) => (sizes[path] === 0 ? null : url(sizes[path]!)), limits);

    await loader.load(source("a"));
    await loader.load(source("b"));
    await loader.load(source("none"));
    expect(loader.storedChars()).toBe(80);
    await loader.load(source("c")); // 110 > 100: the oldest (a) goes
    expect(loader.keys()).toEqual(["b", "none", "c"].map((n) => artworkKey(source(n))));
    expect(loader.storedChars()).toBe(70);
    // 165: oldest first until within budget: b (40), then "none" (0, it is
    // older than c), then c (30).
    await loader.load(source("d"));
    expect(loader.keys()).toEqual([artworkKey(source("d"))]);
    expect(loader.storedChars()).toBe(95);
  });

  it("lets an evicted load in flight settle for its callers without touching a newer entry", async () => {
    const backend = scriptedBackend();
    const loader = createArtworkLoader(backend.fetch);
    const key = artworkKey(source("a"));
    const old = loader.load(source("a"));
    loader.evict(key);
    const fresh = loader.load(source("a"));
    expect(fresh).not.toBe(old);
    await flush();
    backend.calls[0]!.answer.resolve("data:image/bmp;base64,Qk0=");
    await expect(old).rejects.toThrow(UNSUPPORTED_ARTWORK);
    // The newer entry survives the older one's failure.
    expect(loader.peek(key)).toEqual({ status: "pending" });
    backend.calls[1]!.answer.resolve(PNG);
    await expect(fresh).resolves.toBe(PNG);
    expect(loader.storedChars()).toBe(PNG.length);
  });

  it("counts the default budget as 32 entries and 12 × 1024 × 1024 characters", async () => {
    const big = `data:image/jpeg;base64,${"A".repeat(5 * 1024 * 1024)}`;
    const loader = createArtworkLoader(async () => big);
    await loader.load(source("a"));
    await loader.load(source("b"));
    expect(loader.keys()).toHaveLength(2);
    await loader.load(source("c")); // three of ~5 MiB exceed 12 MiB
    expect(loader.keys()).toEqual(["b", "c"].map((n) => artworkKey(source(n))));
  });
});

describe("artwork placeholder", () => {
  it.each([
    ["Night Drive", "ND"],
    ["deep_house-mix.wav", "DH"],
    ["  solo  ", "S"],
    ["03 - (Intro) Sunrise", "0I"],
    ["élan vital", "ÉV"],
    ["---", "LM"],
    ["", "LM"],
    [".wav", "LM"],
    ["track one two three", "TO"],
  ])("%s → %s", (name, initials) => expect(artworkInitials(name)).toBe(initials));

  it("chooses one of three variants by the sum of the path's character codes", () => {
    expect(artworkVariant("abc")).toBe((97 + 98 + 99) % 3);
    expect(artworkVariant("")).toBe(0);
    const variants = new Set(["/a", "/b", "/c", "/d"].map(artworkVariant));
    expect(variants).toEqual(new Set([0, 1, 2]));
  });
});
