import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  GUIDE_BADGE,
  GUIDE_CHAPTERS,
  GUIDE_LINE,
  GUIDE_TITLE,
  RETURN_TO_LIBRARY,
  TRY_DEMO_TRACKS,
} from "../../guide/chapters";
import { GUIDE_FIGURE_FILES } from "../../guide/figures";
import { testContext, type TestContext } from "../../testing/fakes";
import { AppContextValue } from "../appContext";
import { CEILING_OPTIONS } from "../library/ControlDeck";
import { GuideScreen } from "../screens/GuideScreen";

let root: HTMLElement;
let ctx: TestContext;
let scrolled: Element[];

beforeEach(() => {
  root = document.createElement("div");
  document.body.appendChild(root);
  ctx = testContext();
  ctx.store.set({ activeScreen: "guide" });
  scrolled = [];
  vi.spyOn(HTMLElement.prototype, "scrollIntoView").mockImplementation(function (this: HTMLElement) {
    scrolled.push(this);
  });
  act(() =>
    render(
      <AppContextValue.Provider value={ctx}>
        <GuideScreen />
      </AppContextValue.Provider>,
      root,
    ),
  );
});

afterEach(() => {
  act(() => render(null, root));
  root.remove();
  ctx.dispose();
});

const $ = (testId: string) => root.querySelector<HTMLElement>(`[data-testid="${testId}"]`);
const all = (selector: string) => [...root.querySelectorAll<HTMLElement>(selector)];

describe("guide screen", () => {
  it("shows the title, line and badge, and returns to the library", () => {
    const screen = $("guide-screen")!;
    expect(screen.querySelector("h1")?.textContent).toBe(GUIDE_TITLE);
    expect(screen.textContent).toContain(GUIDE_LINE);
    expect($("guide-badge")?.textContent).toBe(GUIDE_BADGE);
    expect($("guide-return")?.textContent).toBe(RETURN_TO_LIBRARY);

    act(() => $("guide-return")!.click());
    expect(ctx.store.get().activeScreen).toBe("library");
  });

  it("tries Lumetra with the demo tracks: opens the library and imports them, not during a batch", async () => {
    expect($("guide-try-demo")?.textContent).toBe(TRY_DEMO_TRACKS);
    act(() => ctx.store.set({ processing: true }));
    expect(($("guide-try-demo") as HTMLButtonElement).disabled).toBe(true);
    act(() => ctx.store.set({ processing: false, activeScreen: "guide" }));
    act(() => $("guide-try-demo")!.click());
    expect(ctx.store.get().activeScreen).toBe("library");
    await vi.waitFor(() => expect(ctx.backend.callsOf("resolve_demo_fixtures")).toHaveLength(1));
  });

  it("lists every chapter in the bar and in the text, and each button scrolls smoothly to its own section", () => {
    const buttons = all(".guide-bar button");
    expect(buttons.map((button) => button.dataset.testid)).toEqual(
      GUIDE_CHAPTERS.map((chapter) => `guide-chapter-${chapter.id}`),
    );
    expect(all("section.guide-chapter").map((section) => section.dataset.testid)).toEqual(
      GUIDE_CHAPTERS.map((chapter) => `guide-section-${chapter.id}`),
    );

    for (const chapter of GUIDE_CHAPTERS) {
      const section = $(`guide-section-${chapter.id}`)!;
      expect(section.querySelector("h2")?.textContent).toBe(chapter.title);
      act(() => $(`guide-chapter-${chapter.id}`)!.click());
      expect(scrolled.at(-1)).toBe(section);
    }
    expect(HTMLElement.prototype.scrollIntoView).toHaveBeenLastCalledWith({ behavior: "smooth", block: "start" });
  });

  it("shows exactly the listed figures, each from the page's own guide folder with a caption", () => {
    const figures = all('[data-testid="guide-figure"]');
    expect(figures.map((figure) => figure.dataset.figure)).toEqual([...GUIDE_FIGURE_FILES]);
    figures.forEach((figure, index) => {
      const image = figure.querySelector("img")!;
      expect(image.getAttribute("src")).toBe(`/guide/${figure.dataset.figure}`);
      expect(image.getAttribute("alt")).not.toBe("");
      expect(figure.querySelector("figcaption")?.textContent).toMatch(new RegExp(`^Figure ${index + 1}\\. \\S`));
    });
  });

  it("keeps every link inside the guide: Read Guide jumps to an existing section without navigating", () => {
    const links = all("a");
    expect(links.length).toBeGreaterThan(0);
    for (const link of links) expect(link.getAttribute("href")).toMatch(/^#guide-(section|topic)-[a-z-]+$/);
    for (const image of all("img")) expect(image.getAttribute("src")).toMatch(/^\/guide\/[a-z-]+\.png$/);

    const readGuide = all('[data-testid="guide-read-guide"]');
    expect(readGuide.length).toBe(GUIDE_CHAPTERS.filter((chapter) => chapter.readGuide).length);
    const before = window.location.href;
    for (const link of readGuide) {
      expect(link.textContent).toMatch(/^Read Guide/);
      const target = root.querySelector(`[id="${link.getAttribute("href")!.slice(1)}"]`);
      expect(target, link.getAttribute("href")!).not.toBeNull();
      // The target is a detailed section of another chapter, not the link's own.
      expect(target!.closest("section.guide-chapter")).not.toBe(link.closest("section.guide-chapter"));

      const event = new MouseEvent("click", { bubbles: true, cancelable: true });
      act(() => {
        link.dispatchEvent(event);
      });
      expect(event.defaultPrevented).toBe(true);
      expect(scrolled.at(-1)).toBe(target);
    }
    expect(window.location.href).toBe(before);
  });

  it("tabulates the five formats and the four ceilings as the control deck labels them", () => {
    const firstColumn = (testId: string) =>
      [...$(testId)!.querySelectorAll("tbody tr")].map((row) => row.firstElementChild?.textContent);
    expect(firstColumn("guide-formats-table")).toEqual(["WAV", "AIFF", "FLAC", "MP3", "M4A / AAC"]);
    expect(firstColumn("guide-ceilings-table")).toEqual(CEILING_OPTIONS.map((option) => option.label));
    for (const row of $("guide-ceilings-table")!.querySelectorAll("tbody tr")) {
      expect(row.lastElementChild?.textContent?.length).toBeGreaterThan(20);
    }
    expect(firstColumn("guide-presets-table")).toEqual(["-14.0 LUFS", "-12.0 LUFS", "-9.0 LUFS", "-6.0 LUFS"]);
  });
});
