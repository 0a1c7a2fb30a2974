// The Guide's chapter views, keyed by chapter id; the screen renders them in
// the order of GUIDE_CHAPTERS.

import type { FunctionComponent } from "preact";
import type { GuideChapterId } from "../../guide/chapters";
import { FormatsChapter } from "./chapters/formats";
import { PhilosophyChapter, QuickStartChapter } from "./chapters/intro";
import { FaqChapter, SettingsChapter } from "./chapters/reference";
import { CeilingsChapter, LoudnessChapter, ModesChapter } from "./chapters/sound";
import { BatchChapter, VerificationChapter, WaveformsChapter } from "./chapters/workflow";

export const CHAPTER_VIEWS: Record<GuideChapterId, FunctionComponent> = {
  philosophy: PhilosophyChapter,
  "quick-start": QuickStartChapter,
  formats: FormatsChapter,
  loudness: LoudnessChapter,
  modes: ModesChapter,
  ceilings: CeilingsChapter,
  batch: BatchChapter,
  waveforms: WaveformsChapter,
  verification: VerificationChapter,
  settings: SettingsChapter,
  faq: FaqChapter,
};
