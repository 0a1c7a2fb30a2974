import { isBatchBusy } from "../state/appState";
import { useAppState } from "./appContext";
import { IconUpload } from "./icons";

/** Outline over the whole window while a native drag hovers and a drop would be accepted. */
export function DropHighlight() {
  const visible = useAppState((s) => s.dragActive && !isBatchBusy(s));
  if (!visible) return null;
  return (
    <div class="drop-highlight" data-testid="drop-highlight" aria-hidden="true">
      <div class="drop-highlight__label">
        <IconUpload size={28} />
        <span>Drop tracks or folders to import</span>
      </div>
    </div>
  );
}
