// The mixer's toolbar: transport for all decks, latches, monitor, audition,
// phrase, the processing batch, the view and the master panel toggle.

import { canProcess, startProcessing } from "../../app/actions";
import type { MixerController } from "../../mixer/controller";
import { isPhraseMode, PHRASE_MODES } from "../../mixer/phrase";
import { PROCESS_BATCH_LABEL, PROCESS_BATCH_TITLE } from "../../mixer/texts";
import { useApp, useAppState } from "../appContext";

export function MixerToolbar({ controller, phraseAsList, masterOpen, onToggleMaster }: {
  controller: MixerController;
  phraseAsList: boolean;
  masterOpen: boolean;
  onToggleMaster: () => void;
}) {
  const ctx = useApp();
  const processable = useAppState((s) => canProcess(s));
  const norm = controller.auditionMode === "norm";
  const simple = controller.simpleView;

  return (
    <div class="mixer-toolbar" role="toolbar" aria-label="Mixer">
      <div class="mixer-toolbar__group">
        <button
          type="button"
          class="button button--primary"
          data-testid="mixer-play-all"
          disabled={controller.decks.length === 0}
          onClick={() => controller.playOrPauseAll()}
        >
          {controller.allPlaying ? "Pause All" : "Play All"}
        </button>
        <button type="button" class="button" data-testid="mixer-clear-clips" onClick={() => controller.clearClips()}>
          Clear Clips
        </button>
        <button
          type="button"
          class={`button monitor${controller.monitorOn ? " monitor--on" : ""}`}
          aria-pressed={controller.monitorOn}
          data-testid="monitor-toggle"
          onClick={() => controller.toggleMonitor()}
        >
          {controller.monitorOn ? "● Monitor ON" : "○ Monitor OFF"}
        </button>
      </div>

      <div class="segmented" role="group" aria-label="Audition">
        <button
          type="button"
          class="segmented__option"
          aria-pressed={!norm}
          data-testid="audition-raw"
          onClick={() => controller.setAudition("raw")}
        >
          Raw
        </button>
        <button
          type="button"
          class="segmented__option"
          aria-pressed={norm}
          data-testid="audition-norm"
          onClick={() => controller.setAudition("norm")}
        >
          Norm
        </button>
      </div>

      {phraseAsList ? (
        <label class="mixer-toolbar__phrase-list">
          <span>Jump:</span>
          <select
            value={controller.globalPhrase}
            data-testid="phrase-select"
            onChange={(event) => {
              const value = (event.currentTarget as HTMLSelectElement).value;
              if (isPhraseMode(value)) controller.setGlobalPhrase(value);
            }}
          >
            {PHRASE_MODES.map((mode) => (
              <option key={mode} value={mode}>
                {mode.toUpperCase()}
              </option>
            ))}
          </select>
        </label>
      ) : (
        <div class="segmented" role="group" aria-label="Jump">
          {PHRASE_MODES.map((mode) => (
            <button
              key={mode}
              type="button"
              class="segmented__option"
              aria-pressed={controller.globalPhrase === mode}
              data-testid={`phrase-${mode}`}
              onClick={() => controller.setGlobalPhrase(mode)}
            >
              {mode.toUpperCase()}
            </button>
          ))}
        </div>
      )}

      <button
        type="button"
        class="button button--batch"
        title={PROCESS_BATCH_TITLE}
        data-testid="mixer-process-batch"
        disabled={!processable}
        onClick={() => void startProcessing(ctx)}
      >
        {PROCESS_BATCH_LABEL}
      </button>

      <div class="mixer-toolbar__end">
        <div class="segmented" role="group" aria-label="Mixer view">
          <button
            type="button"
            class="segmented__option"
            aria-pressed={simple}
            data-testid="mixer-view-simple"
            onClick={() => controller.setSimpleView(true)}
          >
            Simple
          </button>
          <button
            type="button"
            class="segmented__option"
            aria-pressed={!simple}
            data-testid="mixer-view-pro"
            onClick={() => controller.setSimpleView(false)}
          >
            Pro DJ
          </button>
        </div>
        <button
          type="button"
          class="icon-button"
          aria-pressed={masterOpen}
          aria-label={masterOpen ? "Hide master panel" : "Show master panel"}
          title={masterOpen ? "Hide master panel" : "Show master panel"}
          data-testid="master-panel-toggle"
          onClick={onToggleMaster}
        >
          ▥
        </button>
      </div>
    </div>
  );
}
