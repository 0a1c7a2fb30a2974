import { closeWindow, setSettingsOpen, setSimpleMode, showScreen } from "../app/actions";
import {
  APP_NAME,
  APP_VERSION,
  CLOSE_TITLE,
  LOCAL_LABEL,
  PRODUCT_BADGE,
} from "../app/texts";
import type { Screen } from "../state/appState";
import { useApp, useAppState } from "./appContext";
import { IconHelp, IconPower, IconSettings, IconShield, LumetraMark } from "./icons";

export const NAV_ITEMS: readonly { screen: Screen; label: string }[] = [
  { screen: "library", label: "Library" },
  { screen: "mixer", label: "Mixer Preview" },
  { screen: "results", label: "Audit" },
  { screen: "guide", label: "Guide" },
];

export function Header() {
  const ctx = useApp();
  const active = useAppState((s) => s.activeScreen);
  const simple = useAppState((s) => s.simpleMode);

  return (
    <header class="header" data-testid="app-header">
      <div class="header__brand">
        <LumetraMark />
        <span class="header__name" data-testid="product-name">
          {APP_NAME}
        </span>
        <span class="badge badge--accent">{PRODUCT_BADGE}</span>
        <span class="header__version mono" data-testid="app-version">
          v{APP_VERSION}
        </span>
      </div>

      <nav class="header__nav" aria-label="Screens">
        {NAV_ITEMS.map(({ screen, label }) => (
          <button
            type="button"
            key={screen}
            class="nav-button"
            aria-pressed={active === screen}
            data-testid={`nav-${screen}`}
            onClick={() => showScreen(ctx, screen)}
          >
            {label}
          </button>
        ))}
      </nav>

      <div class="header__tools">
        <div class="segmented" role="group" aria-label="View">
          <button
            type="button"
            class="segmented__option"
            aria-pressed={simple}
            data-testid="view-simple"
            onClick={() => setSimpleMode(ctx, true)}
          >
            Simple
          </button>
          <button
            type="button"
            class="segmented__option"
            aria-pressed={!simple}
            data-testid="view-advanced"
            onClick={() => setSimpleMode(ctx, false)}
          >
            Advanced
          </button>
        </div>
        <span class="header__local" title={LOCAL_LABEL}>
          <IconShield size={14} />
          <span class="header__local-text">{LOCAL_LABEL}</span>
        </span>
        <button
          type="button"
          class="icon-button"
          title="Settings"
          aria-label="Settings"
          aria-haspopup="dialog"
          data-testid="settings-button"
          onClick={() => setSettingsOpen(ctx, true)}
        >
          <IconSettings />
        </button>
        <button
          type="button"
          class="icon-button"
          title="Help"
          aria-label="Help"
          data-testid="help-button"
          onClick={() => showScreen(ctx, "guide")}
        >
          <IconHelp />
        </button>
        <button
          type="button"
          class="icon-button icon-button--danger"
          title={CLOSE_TITLE}
          aria-label={CLOSE_TITLE}
          data-testid="close-button"
          onClick={() => void closeWindow(ctx)}
        >
          <IconPower />
        </button>
      </div>
    </header>
  );
}
