// A track's embedded cover picture, for the table rows, the inspector and the
// mixer. It loads only inside the desktop shell, only for a file whose tags
// hold one, and only once the element is within 100 px of the visible area;
// every element showing the same picture shares one load through the page's
// artwork loader.

import { useEffect, useRef, useState } from "preact/hooks";
import { isDesktopShell } from "../../client/bridge";
import type { SourceFile } from "../../client/types";
import { artworkInitials, artworkVariant } from "../../artwork/placeholder";
import { artworkKey } from "../../artwork/loader";
import { artworkLoaderFor } from "../../artwork/pageLoader";
import { sourceTitle } from "../../format/track";
import { useApp } from "../appContext";
import "../../styles/library.css";

export const NO_COVER_LABEL = "No embedded cover available";
export const COVER_FAILED_LABEL = "Artwork could not load";
export const COVER_LOADING_LABEL = "Reading artwork locally";
export const RETRY_ARTWORK_LABEL = "Retry artwork";

type View =
  | { kind: "waiting" }
  | { kind: "loading" }
  | { kind: "image"; src: string }
  | { kind: "none" }
  | { kind: "failed" };

export interface TrackArtworkProps {
  source: SourceFile;
  /** "row": the table's thumbnail; "large": the inspector's picture. */
  size?: "row" | "large";
}

/** Starts `onVisible` once the element comes within 100 px of the visible area. */
function useNearViewport(element: { current: Element | null }, enabled: boolean, onVisible: () => void) {
  const callback = useRef(onVisible);
  callback.current = onVisible;
  useEffect(() => {
    if (!enabled) return;
    const target = element.current;
    if (target === null || typeof IntersectionObserver === "undefined") {
      callback.current();
      return;
    }
    const observer = new IntersectionObserver(
      (records) => {
        if (records.some((record) => record.isIntersecting)) {
          observer.disconnect();
          callback.current();
        }
      },
      { rootMargin: "100px" },
    );
    observer.observe(target);
    return () => observer.disconnect();
  }, [enabled, element]);
}

export function TrackArtwork({ source, size = "row" }: TrackArtworkProps) {
  const ctx = useApp();
  const loader = artworkLoaderFor(ctx);
  const key = artworkKey({
    path: source.path,
    fingerprint: source.fingerprint,
    artworkHash: source.metadataSummary?.artworkHash,
  });
  // A file whose tags hold no picture is not asked for one: its row shows the placeholder at
  // once, without a request, a loading spinner and a second drawing.
  const loadable =
    isDesktopShell() && source.fileSizeBytes > 0 && source.metadataSummary?.hasCoverArt !== false;

  const initialView = (): View => {
    if (!loadable) return { kind: "none" };
    const known = loader.peek(key);
    if (known?.status !== "done") return { kind: "waiting" };
    return known.dataUrl === null ? { kind: "none" } : { kind: "image", src: known.dataUrl };
  };

  const [view, setView] = useState<View>(initialView);
  const element = useRef<HTMLDivElement>(null);
  const current = useRef({ key, loadable, alive: true });

  // A different picture (the track was re-probed, its cover changed) starts over.
  useEffect(() => {
    if (current.current.key === key && current.current.loadable === loadable) return;
    current.current.key = key;
    current.current.loadable = loadable;
    setView(initialView());
  }, [key, loadable]);

  useEffect(() => {
    current.current.alive = true;
    return () => {
      current.current.alive = false;
    };
  }, []);

  const start = () => {
    const requested = key;
    setView({ kind: "loading" });
    loader
      .load({
        path: source.path,
        fingerprint: source.fingerprint,
        artworkHash: source.metadataSummary?.artworkHash,
      })
      .then(
        (dataUrl) => {
          if (!current.current.alive || current.current.key !== requested) return;
          setView(dataUrl === null ? { kind: "none" } : { kind: "image", src: dataUrl });
        },
        () => {
          // Failures only change the label; nothing is reported to the user.
          if (!current.current.alive || current.current.key !== requested) return;
          setView({ kind: "failed" });
        },
      );
  };

  useNearViewport(element, view.kind === "waiting", start);

  const retry = (event: MouseEvent) => {
    event.stopPropagation();
    loader.evict(key);
    start();
  };

  const title = sourceTitle(source);
  // A track known to have no embedded picture gets a small stand-in in the inspector, not a
  // large empty square that pushes its measurements down.
  const noCover = size === "large" && !source.metadataSummary?.artworkHash && view.kind !== "image";
  const classes = `artwork artwork--${size}${noCover ? " artwork--no-cover" : ""}`;

  if (view.kind === "image") {
    return (
      <div ref={element} class={classes} data-artwork="image">
        <img
          class="artwork__image"
          src={view.src}
          alt={`Cover art for ${title}`}
          draggable={false}
          onError={() => setView({ kind: "failed" })}
        />
      </div>
    );
  }

  if (view.kind === "loading") {
    return (
      <div ref={element} class={classes} data-artwork="loading" title={COVER_LOADING_LABEL} role="status">
        <span class="spinner artwork__spinner" aria-hidden="true" />
        <span class={size === "large" ? "artwork__loading-text" : "visually-hidden"}>
          {COVER_LOADING_LABEL}
        </span>
      </div>
    );
  }

  // Before the element comes into view nothing is known yet: the placeholder
  // is drawn without claiming there is no cover.
  const failed = view.kind === "failed";
  const label = view.kind === "waiting" ? undefined : failed ? COVER_FAILED_LABEL : NO_COVER_LABEL;
  return (
    <div
      ref={element}
      class={classes}
      data-artwork={view.kind === "waiting" ? "waiting" : failed ? "failed" : "placeholder"}
    >
      <div
        class={`artwork__placeholder artwork__placeholder--v${artworkVariant(source.path)}`}
        role={label === undefined ? undefined : "img"}
        aria-label={label}
        aria-hidden={label === undefined ? "true" : undefined}
        title={label}
      >
        <svg class="artwork__zigzag" viewBox="0 0 40 12" aria-hidden="true" focusable="false">
          <polyline points="1,9 7,3 13,9 19,3 25,9 31,3 37,9" />
        </svg>
        <span class="artwork__initials">{artworkInitials(title)}</span>
        {size === "large" && label !== undefined && <span class="artwork__label">{label}</span>}
      </div>
      {failed && (
        <button
          type="button"
          class="artwork__retry"
          title={RETRY_ARTWORK_LABEL}
          aria-label={RETRY_ARTWORK_LABEL}
          onClick={retry}
        >
          ↻
        </button>
      )}
    </div>
  );
}
