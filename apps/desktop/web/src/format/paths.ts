// Paths as the page shows them.

/**
 * A path as the page shows it: a leading extended-length prefix removed. The
 * long-UNC form "\\?\UNC\server\share" becomes "\\server\share"; a plain
 * "\\?\C:\x" becomes "C:\x". Other paths are returned unchanged.
 */
export function displayPath(path: string): string {
  if (path.startsWith("\\\\?\\UNC\\")) return `\\\\${path.slice(8)}`;
  if (path.startsWith("\\\\?\\")) return path.slice(4);
  return path;
}
