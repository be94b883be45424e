// Announcer: the page's one live region, there from the start so that what appears in it is read
// out: the core going away and coming back, and every toast as it shows (each contact request
// arriving brings one).
import { useEffect, useRef, useState } from "preact/hooks";
import { hexOf } from "../rpc/id";
import { isJoinMeta } from "../rpc/codec";
import { mainStore } from "../store/main";
import { uiStore } from "../store/ui";
import { useStore } from "../store/use";

const CORE_GONE = "The core can't be reached right now.";
const CORE_BACK = "The core is back.";
// What was said stays for a while, so a reader that comes late still finds it; only additions
// are read out.
const KEPT = 3;

let said = 0;

export function Announcer() {
  const away = useStore(mainStore, (s) => s.coreAway);
  const requests = useStore(mainStore, (s) => s.contactRequest.list);
  const toasts = useStore(uiStore, (s) => s.toast.items);
  const [lines, setLines] = useState<{ id: number; text: string }[]>([]);
  const say = (text: string) => setLines((l) => [...l, { id: ++said, text }].slice(-KEPT));
  const wasAway = useRef(away);
  useEffect(() => {
    if (wasAway.current !== away) say(away ? CORE_GONE : CORE_BACK);
    wasAway.current = away;
  }, [away]);
  // Toasts made before the layout showed are said as it shows them.
  const lastToast = useRef(0);
  useEffect(() => {
    for (const t of toasts) if (t.id > lastToast.current) say(t.message);
    lastToast.current = Math.max(lastToast.current, ...toasts.map((t) => t.id));
  }, [toasts]);
  // Requests already there when the page came are not news; a join request opens its own dialog.
  const known = useRef<Set<string> | null>(null);
  useEffect(() => {
    const now = new Set<string>();
    for (const r of requests) {
      const key = `${hexOf(r.luid)}:${hexOf(r.ruid)}`;
      now.add(key);
      if (known.current && !known.current.has(key) && !isJoinMeta(r.meta))
        uiStore.getState().toast.show(`Contact request from ${r.name || "someone"}`, "info");
    }
    known.current = now;
  }, [requests]);
  // Each line a paragraph of its own, read out as it is added.
  return (
    <div role="status" aria-atomic="false" class="visually-hidden" data-testid="announcer">
      {lines.map((l) => (
        <p key={l.id}>{l.text}</p>
      ))}
    </div>
  );
}
