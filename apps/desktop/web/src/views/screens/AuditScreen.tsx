/** Placeholder until the screen's own view lands; the frame routes to it already. */
export function AuditScreen() {
  return (
    <div class="screen">
      <div class="screen__body placeholder">
        <h1 class="screen__title">Audit</h1>
      </div>
    </div>
  );
}
