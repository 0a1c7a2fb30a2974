// Access to the page's context and state from Preact components.

import { createContext } from "preact";
import { useContext, useEffect, useRef, useState } from "preact/hooks";
import type { AppContext } from "../app/context";
import type { AppState } from "../state/appState";

export const AppContextValue = createContext<AppContext | null>(null);

export function useApp(): AppContext {
  const ctx = useContext(AppContextValue);
  if (ctx === null) throw new Error("useApp() outside <AppContextValue.Provider>");
  return ctx;
}

/**
 * Reads a slice of the global state and re-renders when that slice changes
 * (compared with Object.is). Selectors should return stored values or
 * primitives, not freshly built objects.
 */
export function useAppState<T>(select: (state: AppState) => T): T {
  const { store } = useApp();
  const [, setTick] = useState(0);
  const selected = select(store.get());
  const latest = useRef({ select, selected });
  latest.current = { select, selected };

  useEffect(() => {
    const check = (state: AppState) => {
      if (!Object.is(latest.current.select(state), latest.current.selected)) {
        setTick((tick) => tick + 1);
      }
    };
    // A change between the first render and this subscription is not missed.
    check(store.get());
    return store.subscribe(check);
  }, [store]);

  return selected;
}
