// One view per screen of the header navigation. Screens stay plain
// components; everything they must keep across switches lives in the state.

import type { FunctionComponent } from "preact";
import type { Screen } from "../../state/appState";
import { AuditScreen } from "./AuditScreen";
import { GuideScreen } from "./GuideScreen";
import { LibraryScreen } from "./LibraryScreen";
import { MixerScreen } from "./MixerScreen";

export const SCREEN_VIEWS: Record<Screen, FunctionComponent> = {
  library: LibraryScreen,
  mixer: MixerScreen,
  results: AuditScreen,
  guide: GuideScreen,
};
