import { useAppState } from "./appContext";

/** The short message bottom-right; the notice controller removes it after 4 s. */
export function Notice() {
  const notice = useAppState((s) => s.notice);
  return (
    <div class="notice-region" role="status" aria-live="polite">
      {notice !== null && (
        <div class="notice" key={notice.id} data-testid="notice">
          {notice.text}
        </div>
      )}
    </div>
  );
}
