// Whether a CSS media query matches, kept current while the component lives.

import { useEffect, useState } from "preact/hooks";

export function useMediaQuery(query: string): boolean {
  const list = typeof window !== "undefined" && window.matchMedia ? window.matchMedia(query) : null;
  const [matches, setMatches] = useState(list?.matches ?? false);
  useEffect(() => {
    if (list === null) return;
    const update = () => setMatches(list.matches);
    update();
    list.addEventListener("change", update);
    return () => list.removeEventListener("change", update);
  }, [query]);
  return matches;
}

/**
 * Windows narrower than this show the short forms of the control deck's labels (each keeps
 * its full text in its tooltip); from 1440 px on every label stands whole.
 */
export const SHORT_LABELS_QUERY = "(max-width: 1439px)";
