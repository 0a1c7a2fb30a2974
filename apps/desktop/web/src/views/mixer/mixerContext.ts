// The mixer's controller for the components of the screen.

import { createContext } from "preact";
import { useContext } from "preact/hooks";
import type { MixerController } from "../../mixer/controller";

export const MixerControllerContext = createContext<MixerController | null>(null);

export function useMixerController(): MixerController {
  const controller = useContext(MixerControllerContext);
  if (controller === null) throw new Error("useMixerController() outside the mixer screen");
  return controller;
}
