// The Guide's table of contents: the chapters in reading order, the detailed
// topics inside them, and where each chapter's "Read Guide" link leads.
// The Guide is offline and the window never navigates away, so every
// "Read Guide" link jumps to a topic of this same manual.

export type GuideChapterId =
  | "philosophy"
  | "quick-start"
  | "formats"
  | "loudness"
  | "modes"
  | "ceilings"
  | "batch"
  | "waveforms"
  | "verification"
  | "settings"
  | "faq";

export interface GuideChapter {
  id: GuideChapterId;
  /** Text of the chapter bar button. */
  label: string;
  /** Heading of the chapter. */
  title: string;
  /** The detailed topic the chapter's closing "Read Guide" link jumps to. */
  readGuide?: GuideTopicId;
}

export type GuideTopicId =
  | "modes-gain"
  | "modes-limiter"
  | "modes-paths"
  | "batch-run"
  | "batch-cancel"
  | "waveforms-mixer"
  | "verification-checks"
  | "verification-exports"
  | "settings-shortcuts";

export interface GuideTopic {
  id: GuideTopicId;
  chapter: GuideChapterId;
  title: string;
}

export const GUIDE_TITLE = "Lumetra User Guide & Technical Manual";
export const GUIDE_LINE =
  "Local audio mastering and loudness normalization workstation for DJs, producers, and audio engineers.";
export const GUIDE_BADGE = "100% Offline Documentation";
export const RETURN_TO_LIBRARY = "Return to Library";
export const TRY_DEMO_TRACKS = "Try with demo tracks";
export const READ_GUIDE = "Read Guide";

export const GUIDE_CHAPTERS: readonly GuideChapter[] = [
  { id: "philosophy", label: "Philosophy", title: "Philosophy", readGuide: "verification-checks" },
  {
    id: "quick-start",
    label: "Quick Start",
    title: "Quick Start: From Ingest to Audit",
    readGuide: "batch-run",
  },
  { id: "formats", label: "Formats", title: "Supported Formats", readGuide: "modes-paths" },
  { id: "loudness", label: "Loudness", title: "Loudness & True Peak", readGuide: "modes-gain" },
  { id: "modes", label: "Modes", title: "Processing Modes" },
  { id: "ceilings", label: "Ceilings", title: "True-Peak Ceilings", readGuide: "modes-limiter" },
  { id: "batch", label: "Batch", title: "Batch Processing", readGuide: "verification-exports" },
  { id: "waveforms", label: "Waveforms", title: "Waveform Comparison" },
  { id: "verification", label: "Verification", title: "Verification & Audit Reports" },
  { id: "settings", label: "Settings", title: "Settings", readGuide: "batch-run" },
  { id: "faq", label: "Q&A", title: "Questions & Answers" },
];

export const GUIDE_TOPICS: readonly GuideTopic[] = [
  { id: "modes-gain", chapter: "modes", title: "How the gain is planned" },
  { id: "modes-limiter", chapter: "modes", title: "The true-peak limiter" },
  { id: "modes-paths", chapter: "modes", title: "How each file is written" },
  { id: "batch-run", chapter: "batch", title: "What a batch processes" },
  { id: "batch-cancel", chapter: "batch", title: "Cancelling and closing" },
  { id: "waveforms-mixer", chapter: "waveforms", title: "Listening side by side: Mixer Preview" },
  { id: "verification-checks", chapter: "verification", title: "The checks on every output" },
  { id: "verification-exports", chapter: "verification", title: "The Audit screen and exports" },
  { id: "settings-shortcuts", chapter: "settings", title: "Keyboard shortcuts" },
];

/** DOM id of a chapter's section (also its end-to-end hook). */
export function chapterSectionId(id: GuideChapterId): string {
  return `guide-section-${id}`;
}

/** DOM id of a detailed topic inside a chapter. */
export function topicSectionId(id: GuideTopicId): string {
  return `guide-topic-${id}`;
}

export function guideTopic(id: GuideTopicId): GuideTopic {
  const topic = GUIDE_TOPICS.find((candidate) => candidate.id === id);
  if (topic === undefined) throw new Error(`Unknown guide topic ${id}`);
  return topic;
}
