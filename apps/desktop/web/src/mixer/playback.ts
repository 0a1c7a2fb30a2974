// Which file a deck plays and whether the webview can play it at all, and the
// texts a deck shows when it cannot.

/** Extensions the webview's audio element decodes (lower case, no dot). */
export const PLAYABLE_EXTENSIONS: readonly string[] = ["mp3", "wav", "flac", "m4a", "aac", "ogg", "oga", "webm"];

export const UNSUPPORTED_FORMAT_MESSAGE =
  "Format preview is not supported natively in WebView; DSP analysis & batch processing are unaffected.";
export const CONTAINER_NOT_SUPPORTED_MESSAGE = "Audio container not supported by system WebView decoder";
export const LOAD_FAILED_MESSAGE = "Failed to load local audio stream";
export const AUTOPLAY_BLOCKED_MESSAGE = "Click Play All or anywhere in mixer to start audio preview.";

/** MediaError.code of MEDIA_ERR_SRC_NOT_SUPPORTED. */
export const MEDIA_ERR_SRC_NOT_SUPPORTED = 4;

/** The final component of a path, for either separator. */
export function fileNameOf(path: string): string {
  const trimmed = path.replace(/[\\/]+$/, "");
  const index = Math.max(trimmed.lastIndexOf("/"), trimmed.lastIndexOf("\\"));
  return index >= 0 ? trimmed.slice(index + 1) : trimmed;
}

/** The lower-case extension of a path's file name, without the dot; "" when there is none. */
export function extensionOf(path: string): string {
  const name = fileNameOf(path);
  const dot = name.lastIndexOf(".");
  return dot > 0 && dot < name.length - 1 ? name.slice(dot + 1).toLowerCase() : "";
}

/** A file name without its extension ("Intro.Mix.wav" → "Intro.Mix"). */
export function stemOf(path: string): string {
  const name = fileNameOf(path);
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(0, dot) : name;
}

export function isPlayablePath(path: string): boolean {
  return PLAYABLE_EXTENSIONS.includes(extensionOf(path));
}

/** The form in which two paths are compared: slashes only, lower case. */
export function comparablePath(path: string): string {
  return path.replace(/\\/g, "/").toLowerCase();
}

export interface DeckFileChoice {
  path: string;
  /** The processed output (played at unity: its gain is already in the file). */
  isOutput: boolean;
}

/** Normalized audition plays the output when one exists; everything else plays the source. */
export function chooseDeckFile(
  deck: { filePath: string; outputPath?: string | undefined; normalized: boolean },
): DeckFileChoice {
  if (deck.normalized && deck.outputPath !== undefined && deck.outputPath !== "") {
    return { path: deck.outputPath, isOutput: true };
  }
  return { path: deck.filePath, isOutput: false };
}

/** The message of a failed load, by the element's MediaError code. */
export function loadErrorMessage(code: number | null | undefined): string {
  return code === MEDIA_ERR_SRC_NOT_SUPPORTED ? CONTAINER_NOT_SUPPORTED_MESSAGE : LOAD_FAILED_MESSAGE;
}

/** A rejected play() the webview's autoplay policy refused (as opposed to a decoding problem). */
export function isAutoplayRefusal(error: unknown): boolean {
  return typeof error === "object" && error !== null && (error as { name?: unknown }).name === "NotAllowedError";
}

/**
 * Absolute file paths carried by a page-level drop, from its "text/uri-list"
 * (file: URIs only; comments and other schemes are skipped). Empty where the
 * webview hands the page no paths.
 */
export function pathsFromUriList(uriList: string): string[] {
  const paths: string[] = [];
  for (const line of uriList.split(/\r?\n/)) {
    const uri = line.trim();
    if (uri === "" || uri.startsWith("#") || !uri.toLowerCase().startsWith("file://")) continue;
    try {
      const url = new URL(uri);
      let path = decodeURIComponent(url.pathname);
      // file:///C:/x → C:/x on Windows-style paths.
      if (/^\/[A-Za-z]:\//.test(path)) path = path.slice(1);
      if (path !== "") paths.push(path);
    } catch {
      // Not a URI after all: nothing to load.
    }
  }
  return paths;
}
