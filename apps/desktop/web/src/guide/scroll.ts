// Jumps inside the Guide. The chapter bar and the "Read Guide" links never
// change the page's address: they scroll the Guide's own scroll container to
// the target section, smoothly unless the user asked the system for reduced
// motion.

/** True when the system asks for reduced motion; false where that cannot be asked. */
export function prefersReducedMotion(win: Pick<Window, "matchMedia"> | undefined = globalThis.window): boolean {
  try {
    return win?.matchMedia?.("(prefers-reduced-motion: reduce)").matches ?? false;
  } catch {
    return false;
  }
}

/**
 * Scrolls the element of `root` with the given DOM id (the Guide's own ids:
 * letters, digits and hyphens) to the top of its scroll container and moves
 * keyboard focus there without a second jump, so that keyboard and
 * screen-reader reading continues at the target. Returns false when no such
 * element exists.
 */
export function scrollToGuideTarget(
  root: ParentNode,
  domId: string,
  reducedMotion: boolean = prefersReducedMotion(),
): boolean {
  const target = root.querySelector<HTMLElement>(`[id="${domId}"]`);
  if (target === null) return false;
  target.scrollIntoView({ behavior: reducedMotion ? "auto" : "smooth", block: "start" });
  if (!target.hasAttribute("tabindex")) target.setAttribute("tabindex", "-1");
  target.focus({ preventScroll: true });
  return true;
}
