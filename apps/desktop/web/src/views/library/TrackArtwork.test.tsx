import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { EMPTY_METADATA, sourceFile } from "../../testing/records";
import { testContext, type TestContext } from "../../testing/fakes";
import { AppContextValue } from "../appContext";
import { NO_COVER_LABEL, TrackArtwork } from "./TrackArtwork";

// A one-pixel PNG, the shape of picture the back end answers with.
const PICTURE =
  "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

let root: HTMLElement;
let ctx: TestContext | undefined;

beforeEach(() => {
  root = document.createElement("div");
  document.body.appendChild(root);
  // Inside the desktop shell, with every element already in view.
  window.webkit = { messageHandlers: { lumetra: { postMessage: async () => null } } };
  vi.stubGlobal("IntersectionObserver", undefined);
});

afterEach(() => {
  act(() => render(null, root));
  root.remove();
  ctx?.dispose();
  ctx = undefined;
  delete window.webkit;
  vi.unstubAllGlobals();
});

describe("TrackArtwork", () => {
  it.each([
    { name: "a file whose tags hold a picture", hasCoverArt: true, asked: 1, shown: "image" },
    { name: "a file whose tags hold none", hasCoverArt: false, asked: 0, shown: "placeholder" },
  ])("asks the back end only for $name", async ({ hasCoverArt, asked, shown }) => {
    ctx = testContext({ handlers: { get_track_artwork: () => (hasCoverArt ? PICTURE : null) } });
    const source = {
      ...sourceFile("/m/cover.flac"),
      metadataSummary: { ...EMPTY_METADATA, hasCoverArt, artworkHash: hasCoverArt ? "c0ffee" : null },
    };
    await act(async () => {
      render(
        <AppContextValue.Provider value={ctx!}>
          <TrackArtwork source={source} />
        </AppContextValue.Provider>,
        root,
      );
    });
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    const artwork = root.querySelector<HTMLElement>(".artwork")!;
    expect(ctx.backend.callsOf("get_track_artwork")).toEqual(asked === 1 ? [{ path: "/m/cover.flac" }] : []);
    expect(artwork.dataset.artwork).toBe(shown);
    if (shown === "image") expect(artwork.querySelector("img")?.getAttribute("src")).toBe(PICTURE);
    else expect(artwork.querySelector(".artwork__placeholder")?.getAttribute("aria-label")).toBe(NO_COVER_LABEL);
  });
});
