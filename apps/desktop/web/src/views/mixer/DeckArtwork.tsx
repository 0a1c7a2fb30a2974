// A deck's cover: the track's embedded picture through the page's artwork
// loader (desktop shell only), else the title's initials on one of eight
// gradients chosen by deck number.

import { useEffect, useState } from "preact/hooks";
import { isDesktopShell } from "../../client/bridge";
import type { SourceFile } from "../../client/types";
import { artworkKey } from "../../artwork/loader";
import { artworkLoaderFor } from "../../artwork/pageLoader";
import { artworkInitials } from "../../artwork/placeholder";
import { useApp } from "../appContext";

export function DeckArtwork({ source, title, deckNumber }: { source?: SourceFile; title: string; deckNumber: number }) {
  const ctx = useApp();
  const [picture, setPicture] = useState<string | null>(null);
  const loadable = source !== undefined && isDesktopShell() && source.fileSizeBytes > 0;
  const artwork =
    source === undefined
      ? undefined
      : { path: source.path, fingerprint: source.fingerprint, artworkHash: source.metadataSummary?.artworkHash };
  const key = artwork === undefined ? "" : artworkKey(artwork);

  useEffect(() => {
    setPicture(null);
    if (!loadable || artwork === undefined) return;
    let alive = true;
    artworkLoaderFor(ctx)
      .load(artwork)
      .then(
        (dataUrl) => {
          if (alive) setPicture(dataUrl);
        },
        () => {
          // The initials stay; nothing to report.
        },
      );
    return () => {
      alive = false;
    };
  }, [key, loadable]);

  if (picture !== null) {
    return (
      <div class="deck-art">
        <img
          class="deck-art__image"
          src={picture}
          alt={`Cover art for ${title}`}
          draggable={false}
          onError={() => setPicture(null)}
        />
      </div>
    );
  }
  return (
    <div class={`deck-art deck-art--g${(Math.max(1, deckNumber) - 1) % 8}`} aria-hidden="true">
      <span class="deck-art__initials">{artworkInitials(title)}</span>
    </div>
  );
}
