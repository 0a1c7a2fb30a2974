/** Placeholder until the screen's own view lands; the frame routes to it already. */
export function GuideScreen() {
  return (
    <div class="screen">
      <div class="screen__body placeholder">
        <h1 class="screen__title">Guide</h1>
      </div>
    </div>
  );
}
