// Building blocks of the Guide's chapters: the chapter section with its
// closing "Read Guide" link, detailed topics, figures, tables and notes.

import type { ComponentChildren } from "preact";
import {
  GUIDE_CHAPTERS,
  READ_GUIDE,
  chapterSectionId,
  guideTopic,
  topicSectionId,
  type GuideChapterId,
  type GuideTopicId,
} from "../../guide/chapters";
import { GUIDE_FIGURES, figureNumber, figureSrc } from "../../guide/figures";
import { scrollToGuideTarget } from "../../guide/scroll";

function chapterOf(id: GuideChapterId) {
  const chapter = GUIDE_CHAPTERS.find((candidate) => candidate.id === id);
  if (chapter === undefined) throw new Error(`Unknown guide chapter ${id}`);
  return chapter;
}

/**
 * A link inside this Guide. It keeps a fragment address for what a link is
 * (copying, assistive technology) but never lets the window navigate: it
 * scrolls the Guide itself.
 */
function GuideLink({
  domId,
  children,
  testId,
  class: className,
}: {
  domId: string;
  children: ComponentChildren;
  testId?: string;
  class?: string;
}) {
  return (
    <a
      href={`#${domId}`}
      class={className ?? "guide-link"}
      data-testid={testId}
      data-target={domId}
      onClick={(event) => {
        event.preventDefault();
        scrollToGuideTarget(document, domId);
      }}
    >
      {children}
    </a>
  );
}

/** A link to a detailed topic of this Guide. */
export function TopicLink({
  topic,
  ...rest
}: {
  topic: GuideTopicId;
  children: ComponentChildren;
  testId?: string;
  class?: string;
}) {
  return <GuideLink domId={topicSectionId(topic)} {...rest} />;
}

/** A link to the start of a chapter of this Guide. */
export function ChapterLink({ chapter, children }: { chapter: GuideChapterId; children: ComponentChildren }) {
  return <GuideLink domId={chapterSectionId(chapter)}>{children}</GuideLink>;
}

export function Chapter({ id, children }: { id: GuideChapterId; children: ComponentChildren }) {
  const chapter = chapterOf(id);
  const domId = chapterSectionId(id);
  return (
    <section id={domId} class="guide-chapter" data-testid={domId} aria-labelledby={`${domId}-title`}>
      <h2 id={`${domId}-title`} class="guide-chapter__title">
        {chapter.title}
      </h2>
      {children}
      {chapter.readGuide !== undefined && (
        <p class="guide-chapter__more">
          <TopicLink topic={chapter.readGuide} testId="guide-read-guide" class="guide-read">
            {READ_GUIDE}
            <span class="guide-read__topic"> · {guideTopic(chapter.readGuide).title} →</span>
          </TopicLink>
        </p>
      )}
    </section>
  );
}

export function Topic({ id, children }: { id: GuideTopicId; children: ComponentChildren }) {
  const domId = topicSectionId(id);
  return (
    <section id={domId} class="guide-topic" aria-labelledby={`${domId}-title`}>
      <h3 id={`${domId}-title`} class="guide-topic__title">
        {guideTopic(id).title}
      </h3>
      {children}
    </section>
  );
}

export function Figure({ file }: { file: string }) {
  const figure = GUIDE_FIGURES.find((candidate) => candidate.file === file);
  if (figure === undefined) throw new Error(`Unknown guide figure ${file}`);
  return (
    <figure class="guide-figure" data-testid="guide-figure" data-figure={file}>
      {/* Loaded eagerly: a lazy image growing during a smooth jump would move the target away. */}
      <img class="guide-figure__image" src={figureSrc(file)} alt={figure.alt} decoding="async" />
      <figcaption class="guide-figure__caption">
        <strong>Figure {figureNumber(file)}.</strong> {figure.caption}
      </figcaption>
    </figure>
  );
}

/** A note beside the text: "tip" in the accent colour, "warning" in amber. */
export function Note({ kind = "tip", children }: { kind?: "tip" | "warning"; children: ComponentChildren }) {
  return <aside class={`guide-note guide-note--${kind}`}>{children}</aside>;
}

/** A simple table: a header row, then body rows. */
export function Table({
  head,
  rows,
  testId,
  caption,
}: {
  head: readonly string[];
  rows: readonly (readonly ComponentChildren[])[];
  testId?: string;
  caption?: string;
}) {
  return (
    <div class="guide-table-wrap">
      <table class="guide-table" data-testid={testId}>
        {caption !== undefined && <caption class="guide-table__caption">{caption}</caption>}
        <thead>
          <tr>
            {head.map((cell) => (
              <th key={cell} scope="col">
                {cell}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {rows.map((row, index) => (
            <tr key={index}>
              {row.map((cell, column) =>
                column === 0 ? (
                  <th key={column} scope="row">
                    {cell}
                  </th>
                ) : (
                  <td key={column}>{cell}</td>
                ),
              )}
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

/** A value as the program shows it (monospace). */
export function Ui({ children }: { children: ComponentChildren }) {
  return <span class="guide-ui">{children}</span>;
}

export function Code({ children }: { children: ComponentChildren }) {
  return <code class="guide-code">{children}</code>;
}
