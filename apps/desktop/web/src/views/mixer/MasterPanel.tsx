// The master output bus: the latched OVER indicator, the stereo meter, the
// bus readouts, the monitor volume and the "Volume Breathing" scope.

import { useEffect, useRef } from "preact/hooks";
import type { MixerController } from "../../mixer/controller";
import { MASTER_SEGMENTS, masterPeakTone } from "../../mixer/meterLayout";
import { anyCue, isAudible } from "../../mixer/deck";
import {
  compactHoldReadout,
  masterGuardTitle,
  masterRmsReadout,
  masterTruePeakReadout,
} from "../../mixer/texts";
import { paintMasterMeter, paintScope } from "./meterCanvas";

function MasterMeter({ controller, segments, testId }: { controller: MixerController; segments: number; testId?: string }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const master = controller.master;
  useEffect(() => {
    paintMasterMeter(canvas.current, controller.master, segments);
  });
  return (
    <canvas
      ref={canvas}
      class={segments === MASTER_SEGMENTS ? "master-meter" : "master-meter master-meter--small"}
      data-testid={testId}
      data-peak-db={Math.max(master.lPeak, master.rPeak).toFixed(2)}
      aria-hidden="true"
    />
  );
}

function Scope({ controller, ceilingDbtp }: { controller: MixerController; ceilingDbtp: number }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    paintScope(canvas.current, controller.scope, ceilingDbtp);
  });
  return (
    <canvas
      ref={canvas}
      class="scope"
      data-testid="master-scope"
      data-points={controller.scope.length}
      aria-hidden="true"
    />
  );
}

export function MasterPanel({ controller, ceilingDbtp, collapsed, onToggle }: {
  controller: MixerController;
  ceilingDbtp: number;
  collapsed: boolean;
  onToggle: () => void;
}) {
  const master = controller.master;
  const hold = Math.max(master.lHold, master.rHold);
  const peak = Math.max(master.lPeak, master.rPeak);
  const meanRms = (master.lRms + master.rRms) / 2;
  const cued = anyCue(controller.decks);
  const guardTitle = masterGuardTitle(
    master.clipped,
    controller.decks.filter((deck) => isAudible(deck, cued)).length,
  );

  if (collapsed) {
    return (
      <div class="master master--collapsed" data-testid="master-panel" data-collapsed="true">
        <button
          type="button"
          class="icon-button"
          aria-label="Expand master bus"
          title="Expand master bus"
          onClick={onToggle}
        >
          «
        </button>
        <span
          class={`master__dot${master.clipped ? " master__dot--on" : ""}`}
          data-testid="master-clip-dot"
          title={guardTitle}
        />
        <MasterMeter controller={controller} segments={16} testId="master-meter" />
        <span class={`mono master__compact tone-${masterPeakTone(hold, ceilingDbtp)}`} data-testid="master-peak-readout">
          {compactHoldReadout(hold)}
        </span>
      </div>
    );
  }

  return (
    <div class="master" data-testid="master-panel" data-collapsed="false">
      <div class="panel__head">
        <h2 class="panel__title">Master Output Bus</h2>
        <button
          type="button"
          class={`guard${master.clipped ? " guard--over" : ""}`}
          data-testid="master-clip-button"
          title={guardTitle}
          onClick={() => controller.clearMasterClip()}
        >
          {master.clipped ? "OVER 0dB" : "0dB GUARD"}
        </button>
        <button
          type="button"
          class="icon-button"
          aria-label="Collapse master bus"
          title="Collapse master bus"
          onClick={onToggle}
        >
          »
        </button>
      </div>
      <div class="master__body">
        <MasterMeter controller={controller} segments={MASTER_SEGMENTS} testId="master-meter" />
        <dl class="master__figures">
          <div>
            <dt>Master RMS:</dt>
            <dd class="mono" data-testid="master-rms-readout">
              {masterRmsReadout(meanRms)}
            </dd>
          </div>
          <div>
            <dt>True Peak:</dt>
            <dd class={`mono tone-${masterPeakTone(hold, ceilingDbtp)}`} data-testid="master-peak-readout">
              {masterTruePeakReadout(hold)}
            </dd>
          </div>
          <div>
            <dt>Breathing DR:</dt>
            <dd class="mono">{`${Math.max(0, peak - meanRms).toFixed(1)} dB`}</dd>
          </div>
        </dl>
      </div>
      <label class="master__monitor">
        <span>Monitor Out</span>
        <input
          type="range"
          min={0}
          max={100}
          step={1}
          value={Math.round(controller.monitorVolume * 100)}
          data-testid="monitor-volume"
          onInput={(event) => controller.setMonitorVolume(Number((event.currentTarget as HTMLInputElement).value) / 100)}
        />
        <span class="mono">{`${Math.round(controller.monitorVolume * 100)}%`}</span>
      </label>
      <div class="master__scope">
        <div class="master__scope-head">
          <span>Volume Breathing (10s)</span>
          <span class="muted">Peak vs RMS</span>
        </div>
        <Scope controller={controller} ceilingDbtp={ceilingDbtp} />
      </div>
    </div>
  );
}
