// Announcer: the page's one live region, there from the start so that what appears in it is read
// out: the core going away and coming back, every toast as it is made (each contact request
// arriving brings one) and the result of what the user just did (`announce`).
import { useEffect, useRef } from "preact/hooks";
import { createStore } from "zustand/vanilla";
import { hexOf } from "../rpc/id";
import { isJoinMeta } from "../rpc/codec";
import { mainStore } from "../store/main";
import { uiStore } from "../store/ui";
import { useStore } from "../store/use";
import { AboveModals } from "./dialog";

const CORE_GONE = "The core can't be reached right now.";
const CORE_BACK = "The core is back.";
// What was said stays for a while, so a reader that comes late still finds it; only additions
// are read out.
export const KEPT = 3;

interface Line {
  id: number;
  text: string;
}

// Outside the region, which moves into whichever dialog is on top and is drawn anew there.
const voice = createStore<{ lines: Line[] }>(() => ({ lines: [] }));
let said = 0;

export function announce(text: string): void {
  voice.setState((v) => ({ lines: [...v.lines, { id: ++said, text }].slice(-KEPT) }));
}

// Each line a paragraph of its own, read out as it is added.
function Region() {
  const lines = useStore(voice, (v) => v.lines);
  return (
    <div role="status" aria-atomic="false" class="visually-hidden" data-testid="announcer">
      {lines.map((l) => (
        <p key={l.id}>{l.text}</p>
      ))}
    </div>
  );
}

// Lives as long as the page, whatever it shows: onboarding hears what comes as well.
export function Announcer() {
  const away = useStore(mainStore, (s) => s.coreAway);
  const requests = useStore(mainStore, (s) => s.contactRequest.list);
  const read = useStore(mainStore, (s) => s.contactRequest.read);
  const toasts = useStore(uiStore, (s) => s.toast.items);
  const wasAway = useRef(away);
  useEffect(() => {
    if (wasAway.current !== away) announce(away ? CORE_GONE : CORE_BACK);
    wasAway.current = away;
  }, [away]);
  const lastToast = useRef(0);
  useEffect(() => {
    for (const t of toasts) if (t.id > lastToast.current) announce(t.message);
    lastToast.current = Math.max(lastToast.current, ...toasts.map((t) => t.id));
  }, [toasts]);
  // Requests the first read finds were there when the page came: not news. A join request opens
  // its own dialog.
  const known = useRef<Set<string> | null>(null);
  useEffect(() => {
    if (!read) return;
    const now = new Set<string>();
    for (const r of requests) {
      const key = `${hexOf(r.luid)}:${hexOf(r.ruid)}`;
      now.add(key);
      if (known.current && !known.current.has(key) && !isJoinMeta(r.meta))
        uiStore.getState().toast.show(`Contact request from ${r.name || "someone"}`, "info");
    }
    known.current = now;
  }, [requests, read]);
  return (
    <AboveModals name="announcer">
      <Region />
    </AboveModals>
  );
}
