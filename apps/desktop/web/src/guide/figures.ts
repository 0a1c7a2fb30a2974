// The screenshots the Guide shows. The files live in public/guide/ (copied
// into the build as /guide/<file>); the end-to-end suite renders them from
// the real program, so this list is also the list of shots it must take.

import type { GuideChapterId } from "./chapters";

export interface GuideFigure {
  /** File name inside public/guide/. */
  file: string;
  chapter: GuideChapterId;
  alt: string;
  caption: string;
}

/** In reading order: a figure's number is its position here plus one. */
export const GUIDE_FIGURES: readonly GuideFigure[] = [
  {
    file: "empty-library.png",
    chapter: "quick-start",
    alt: "The Library screen with an empty library and its drop zone",
    caption:
      "The empty library: drop files or folders anywhere on the window, or use Select Audio Files, Add Folder (Recursive) or Import from DJ Software.",
  },
  {
    file: "planned-batch.png",
    chapter: "quick-start",
    alt: "The track table with measured and planned tracks above the control deck",
    caption:
      "A planned batch: every track measured, its gain plan shown, target, ceiling and mode set on the control deck, ready to process.",
  },
  {
    file: "inspector.png",
    chapter: "loudness",
    alt: "The Track Inspector beside the track table",
    caption:
      "The Track Inspector: source parameters, the DJ loudness meter against the target, the proposed plan and, after processing, the independent output verification.",
  },
  {
    file: "comparison.png",
    chapter: "waveforms",
    alt: "The waveform comparison dialog with the original above the processed output",
    caption:
      "The waveform comparison: original and processed output decoded from the actual files, on one shared amplitude scale, with the ceiling reference on the output lane.",
  },
  {
    file: "mixer.png",
    chapter: "waveforms",
    alt: "The Mixer Preview with several decks, meters and the master bus",
    caption:
      "The Mixer Preview: library tracks on decks, heard raw or normalized, with per-deck and master meters.",
  },
  {
    file: "audit.png",
    chapter: "verification",
    alt: "The Audit screen with summary cards and the verification breakdown",
    caption:
      "The Audit screen: summary cards, the per-track verification breakdown, retry and the JSON and CSV exports.",
  },
];

/** The file names of every figure, in reading order. */
export const GUIDE_FIGURE_FILES: readonly string[] = GUIDE_FIGURES.map((figure) => figure.file);

/** Address of a figure in the built page (served from the page's own root). */
export function figureSrc(file: string): string {
  return `/guide/${file}`;
}

/** 1-based number of a figure, as its caption shows it. */
export function figureNumber(file: string): number {
  return GUIDE_FIGURES.findIndex((figure) => figure.file === file) + 1;
}
