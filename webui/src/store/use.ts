// Reading a store from a component: re-render when the selected slice changes.
import { useEffect, useState } from "preact/hooks";

interface Readable<S> {
  getState(): S;
  subscribe(listener: (state: S) => void): () => void;
}

export function useStore<S, T>(store: Readable<S>, select: (s: S) => T): T {
  const [value, setValue] = useState(() => select(store.getState()));
  useEffect(() => {
    setValue(() => select(store.getState()));
    return store.subscribe((s) => setValue(() => select(s)));
  }, [store]);
  return value;
}
