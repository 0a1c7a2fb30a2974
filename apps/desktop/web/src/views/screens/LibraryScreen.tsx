// The Library screen. The Music Explorer, drop zone or track table, inspector,
// import status bar and control deck take their places here; the frame shows
// the heading, the Simple-mode line and the recent-activity line.

import { simpleModeLine } from "../../app/texts";
import { useAppState } from "../appContext";

export function LibraryScreen() {
  const simple = useAppState((s) => s.simpleMode);
  const mode = useAppState((s) => s.mode);
  const ceiling = useAppState((s) => s.ceilingDbtp);
  const recentActivity = useAppState((s) => s.recentActivity);
  const trackCount = useAppState((s) => s.tracks.length);

  return (
    <div class="screen screen--library">
      <div class="screen__body placeholder">
        <h1 class="screen__title">Library</h1>
        <p class="muted mono">
          {trackCount} {trackCount === 1 ? "track" : "tracks"}
        </p>
      </div>
      {simple && (
        <p class="simple-line" data-testid="simple-mode-line">
          {simpleModeLine(mode, ceiling)}
        </p>
      )}
      <div class="status-strip">
        <span class="status-strip__activity" data-testid="recent-activity">
          {recentActivity}
        </span>
      </div>
    </div>
  );
}
