/** Names of the events the shell and the back end push to the page. */
export const EVENTS = {
  /** Payload: number of processing workers still running. Scope app and window. */
  shutdownDelayed: "shutdown-delayed",
  /** Payload: null. Scope app and window. */
  shutdownComplete: "shutdown-complete",
  /** Payload: ImportProgress, for `discover_files`. */
  importProgress: "lumetra://import-progress",
  /** Payload: { paths: string[] } (may be empty while hovering). Window scope. */
  dragOver: "lumetra://drag-over",
  /** Payload: { paths: string[] }, absolute paths of files and folders. Window scope. */
  dragDrop: "lumetra://drag-drop",
  /** Payload: null. Window scope. */
  dragLeave: "lumetra://drag-leave",
} as const;
