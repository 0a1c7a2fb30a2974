import { readFileSync, readdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterEach, describe, expect, it, vi } from "vitest";
import { GUIDE_CHAPTERS, GUIDE_TOPICS } from "./chapters";
import { GUIDE_FIGURE_FILES, GUIDE_FIGURES, figureNumber, figureSrc } from "./figures";
import { prefersReducedMotion, scrollToGuideTarget } from "./scroll";
import { concurrencyValueText } from "./settings";

// The page's public folder, found from this file (the DOM environment replaces URL).
const PUBLIC_GUIDE = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "public", "guide");
const PNG_SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];

describe("guide figures", () => {
  it("every figure the guide shows is a PNG file in public/guide", () => {
    const present = new Set(readdirSync(PUBLIC_GUIDE));
    for (const file of GUIDE_FIGURE_FILES) {
      expect(present, `public/guide/${file}`).toContain(file);
      const bytes = readFileSync(join(PUBLIC_GUIDE, file));
      expect([...bytes.subarray(0, 8)], `${file} is not a PNG`).toEqual(PNG_SIGNATURE);
    }
  });

  it("are the six screenshots, served from the page root and numbered in reading order", () => {
    expect([...GUIDE_FIGURE_FILES].sort()).toEqual(
      ["audit.png", "comparison.png", "empty-library.png", "inspector.png", "mixer.png", "planned-batch.png"],
    );
    expect(figureSrc("audit.png")).toBe("/guide/audit.png");

    // Reading order follows the chapters, so captions count up down the page.
    const chapterOrder = GUIDE_CHAPTERS.map((chapter) => chapter.id);
    const positions = GUIDE_FIGURES.map((figure) => chapterOrder.indexOf(figure.chapter));
    expect(positions.every((position) => position >= 0)).toBe(true);
    expect(positions).toEqual([...positions].sort((a, b) => a - b));
    expect(GUIDE_FIGURES.map((figure) => figureNumber(figure.file))).toEqual([1, 2, 3, 4, 5, 6]);
  });
});

describe("guide chapters", () => {
  it("ids are unique and every Read Guide link leads to a topic of another chapter", () => {
    const chapterIds = GUIDE_CHAPTERS.map((chapter) => chapter.id);
    const topicIds = GUIDE_TOPICS.map((topic) => topic.id);
    expect(new Set(chapterIds).size).toBe(chapterIds.length);
    expect(new Set(topicIds).size).toBe(topicIds.length);
    for (const chapter of GUIDE_CHAPTERS) {
      if (chapter.readGuide === undefined) continue;
      const topic = GUIDE_TOPICS.find((candidate) => candidate.id === chapter.readGuide);
      expect(topic, `${chapter.id} → ${chapter.readGuide}`).toBeDefined();
      expect(topic!.chapter).not.toBe(chapter.id);
    }
    for (const topic of GUIDE_TOPICS) expect(chapterIds).toContain(topic.chapter);
  });
});

describe("scrollToGuideTarget", () => {
  afterEach(() => {
    document.body.innerHTML = "";
  });

  it("scrolls smoothly, or instantly under reduced motion, and moves focus to the target", () => {
    document.body.innerHTML = '<div id="outer"><section id="guide-topic-x"><h3>X</h3></section></div>';
    const target = document.getElementById("guide-topic-x")!;
    const scroll = vi.spyOn(target, "scrollIntoView");

    expect(scrollToGuideTarget(document, "guide-topic-x", false)).toBe(true);
    expect(scroll).toHaveBeenLastCalledWith({ behavior: "smooth", block: "start" });
    expect(document.activeElement).toBe(target);
    expect(target.getAttribute("tabindex")).toBe("-1");

    expect(scrollToGuideTarget(document.getElementById("outer")!, "guide-topic-x", true)).toBe(true);
    expect(scroll).toHaveBeenLastCalledWith({ behavior: "auto", block: "start" });
  });

  it("reports a missing target and leaves focus alone", () => {
    document.body.innerHTML = '<button id="b">b</button>';
    const button = document.getElementById("b")!;
    button.focus();
    expect(scrollToGuideTarget(document, "guide-topic-missing", false)).toBe(false);
    expect(document.activeElement).toBe(button);
  });

  it("reads the system's reduced-motion wish and survives a window without matchMedia", () => {
    const query = (matches: boolean) => ({ matchMedia: () => ({ matches }) as unknown as MediaQueryList });
    expect(prefersReducedMotion(query(true))).toBe(true);
    expect(prefersReducedMotion(query(false))).toBe(false);
    expect(prefersReducedMotion({} as Pick<Window, "matchMedia">)).toBe(false);
    expect(
      prefersReducedMotion({
        matchMedia: () => {
          throw new Error("unsupported");
        },
      }),
    ).toBe(false);
  });
});

describe("concurrencyValueText", () => {
  it.each([
    [1, "1 task"],
    [2, "2 tasks"],
    [8, "8 tasks"],
  ])("%i workers read %s", (count, expected) => {
    expect(concurrencyValueText(count)).toBe(expected);
  });
});
