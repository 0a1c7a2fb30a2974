// The Mixer Preview screen. The controller lives as long as the screen is
// shown: it restores the decks from the global state, and on leaving saves
// their positions, releases every audio element and closes the audio graph.
// The audio platform and the frame scheduler can be injected (tests run on
// fakes, since there is no Web Audio outside a browser).

import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";
import { MixerController, type MixerControllerOptions } from "../../mixer/controller";
import { useApp } from "../appContext";
import { MixerView } from "../mixer/MixerView";

export interface MixerScreenProps extends MixerControllerOptions {
  children?: ComponentChildren;
}

export function MixerScreen(props: MixerScreenProps) {
  const ctx = useApp();
  const [controller] = useState(() => new MixerController(ctx, props));
  useEffect(() => {
    controller.start();
    return () => controller.dispose();
  }, [controller]);
  return <MixerView controller={controller} />;
}
