/** Placeholder until the screen's own view lands; the frame routes to it already. */
export function MixerScreen() {
  return (
    <div class="screen">
      <div class="screen__body placeholder">
        <h1 class="screen__title">Mixer Preview</h1>
      </div>
    </div>
  );
}
