// The page layout, top to bottom: banners, header, the active screen; then
// the overlays (dialogs, the notice, the drop highlight).

import type { AppContext } from "../app/context";
import { AppContextValue, useAppState } from "./appContext";
import { Banners } from "./Banners";
import { DropHighlight } from "./DropHighlight";
import { Header } from "./Header";
import { Notice } from "./Notice";
import { SCREEN_VIEWS } from "./screens";
import { DjImportDialog } from "./DjImportDialog";
import { SettingsDialog } from "./SettingsDialog";

function ActiveScreen() {
  const screen = useAppState((s) => s.activeScreen);
  const View = SCREEN_VIEWS[screen];
  return (
    <main class="main" data-testid="active-screen" data-screen={screen}>
      <View />
    </main>
  );
}

export function App({ ctx }: { ctx: AppContext }) {
  return (
    <AppContextValue.Provider value={ctx}>
      <div class="app">
        <Banners />
        <Header />
        <ActiveScreen />
      </div>
      <SettingsDialog />
      <DjImportDialog />
      <Notice />
      <DropHighlight />
    </AppContextValue.Provider>
  );
}
