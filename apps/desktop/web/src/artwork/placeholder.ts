// The stand-in shown where a track has no picture (or its picture failed):
// two initials and one of three colour variants, both stable for a track.

/** How many colour variants the placeholder has. */
export const PLACEHOLDER_VARIANTS = 3;

/**
 * Initials of a title or file name: a file extension removed, split on
 * whitespace, underscores and hyphens, the first letter or digit of the first
 * two words, upper case; "LM" when there is none.
 */
export function artworkInitials(name: string): string {
  const stem = name.trim().replace(/\.[A-Za-z0-9]{1,5}$/, "");
  const initials: string[] = [];
  for (const word of stem.split(/[\s_-]+/)) {
    if (initials.length === 2) break;
    const first = word.match(/[\p{L}\p{N}]/u);
    if (first !== null) initials.push(first[0]);
  }
  return initials.length === 0 ? "LM" : initials.join("").toUpperCase();
}

/** 0, 1 or 2: the sum of the path's character codes modulo 3. */
export function artworkVariant(path: string): number {
  let sum = 0;
  for (let index = 0; index < path.length; index += 1) sum += path.charCodeAt(index);
  return sum % PLACEHOLDER_VARIANTS;
}
