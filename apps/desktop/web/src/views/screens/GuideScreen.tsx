// The Guide screen: Lumetra's own manual, static and offline. Its chapter bar
// scrolls the screen to a chapter; nothing here navigates the window, and the
// only state is the scroll position.

import { useRef } from "preact/hooks";
import { loadDemoTracks, showScreen } from "../../app/actions";
import {
  GUIDE_BADGE,
  GUIDE_CHAPTERS,
  GUIDE_LINE,
  GUIDE_TITLE,
  RETURN_TO_LIBRARY,
  TRY_DEMO_TRACKS,
  chapterSectionId,
} from "../../guide/chapters";
import { scrollToGuideTarget } from "../../guide/scroll";
import { isBatchBusy } from "../../state/appState";
import { useApp, useAppState } from "../appContext";
import { CHAPTER_VIEWS } from "../guide";
import "../../styles/guide.css";

function IconArrowLeft() {
  return (
    <svg width="14" height="14" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2.2"
      stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">
      <path d="M19 12H5" />
      <path d="m12 19-7-7 7-7" />
    </svg>
  );
}

function IconBook() {
  return (
    <svg width="14" height="14" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2"
      stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">
      <path d="M4 19.5A2.5 2.5 0 0 1 6.5 17H20V3H6.5A2.5 2.5 0 0 0 4 5.5z" />
      <path d="M4 19.5A2.5 2.5 0 0 0 6.5 22H20v-5" />
    </svg>
  );
}

export function GuideScreen() {
  const ctx = useApp();
  const body = useRef<HTMLDivElement>(null);
  const busy = useAppState(isBatchBusy);

  const jumpTo = (domId: string) => {
    if (body.current !== null) scrollToGuideTarget(body.current, domId);
  };

  return (
    <div class="screen screen--guide" data-testid="guide-screen">
      <div ref={body} class="screen__body guide">
        <header class="guide-hero">
          <button
            type="button"
            class="button guide-hero__back"
            data-testid="guide-return"
            onClick={() => showScreen(ctx, "library")}
          >
            <IconArrowLeft />
            {RETURN_TO_LIBRARY}
          </button>
          <div class="guide-hero__text">
            <h1 class="guide-hero__title">{GUIDE_TITLE}</h1>
            <p class="guide-hero__line">{GUIDE_LINE}</p>
          </div>
          <button
            type="button"
            class="button button--primary guide-hero__demo"
            data-testid="guide-try-demo"
            disabled={busy}
            title="Import five generated demo tracks into the library and open it"
            onClick={() => {
              showScreen(ctx, "library");
              void loadDemoTracks(ctx);
            }}
          >
            {TRY_DEMO_TRACKS}
          </button>
          <span class="badge badge--accent guide-hero__badge" data-testid="guide-badge">
            <IconBook />
            {GUIDE_BADGE}
          </span>
        </header>

        <nav class="guide-bar" aria-label="Guide chapters">
          {GUIDE_CHAPTERS.map((chapter) => (
            <button
              key={chapter.id}
              type="button"
              class="guide-bar__button"
              data-testid={`guide-chapter-${chapter.id}`}
              aria-controls={chapterSectionId(chapter.id)}
              title={chapter.title}
              onClick={() => jumpTo(chapterSectionId(chapter.id))}
            >
              {chapter.label}
            </button>
          ))}
        </nav>

        <div class="guide-content">
          {GUIDE_CHAPTERS.map((chapter) => {
            const View = CHAPTER_VIEWS[chapter.id];
            return <View key={chapter.id} />;
          })}
        </div>
      </div>
    </div>
  );
}
