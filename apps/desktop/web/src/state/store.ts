// A minimal observable store: one immutable state object, replaced by shallow
// merges. Subscribers run synchronously after every effective change, on the
// page's script thread, with the new and the previous state.

export type Listener<S> = (state: S, previous: S) => void;

export type Patch<S> = Partial<S> | ((state: S) => Partial<S> | null | undefined);

export interface Store<S> {
  get(): S;
  /**
   * Merges a patch into the state. A function patch sees the state as it is
   * now (not as it was when some async work started) and may return null for
   * "no change". Values equal (Object.is) to the current ones change nothing.
   */
  set(patch: Patch<S>): void;
  subscribe(listener: Listener<S>): () => void;
}

export function createStore<S extends object>(initial: S): Store<S> {
  let state = initial;
  const listeners = new Set<Listener<S>>();

  return {
    get: () => state,
    set(patch) {
      const changes = typeof patch === "function" ? patch(state) : patch;
      if (changes === null || changes === undefined) return;
      let changed = false;
      for (const key of Object.keys(changes) as (keyof S)[]) {
        if (!Object.is(state[key], changes[key])) {
          changed = true;
          break;
        }
      }
      if (!changed) return;
      const previous = state;
      state = { ...state, ...changes };
      for (const listener of [...listeners]) {
        try {
          listener(state, previous);
        } catch (error) {
          console.error("State listener failed:", error);
        }
      }
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
  };
}
