// Announcer: what changes out of sight, said to a screen reader: the core going away and coming
// back, and each contact request as it arrives (shown as a toast too).
import { useEffect, useRef, useState } from "preact/hooks";
import { hexOf } from "../rpc/id";
import { isJoinMeta } from "../rpc/codec";
import { mainStore } from "../store/main";
import { uiStore } from "../store/ui";
import { useStore } from "../store/use";

const CORE_GONE = "The core can't be reached right now.";
const CORE_BACK = "The core is back.";

export function Announcer() {
  const away = useStore(mainStore, (s) => s.coreAway);
  const requests = useStore(mainStore, (s) => s.contactRequest.list);
  const [said, setSaid] = useState("");
  const wasAway = useRef(away);
  useEffect(() => {
    if (wasAway.current !== away) setSaid(away ? CORE_GONE : CORE_BACK);
    wasAway.current = away;
  }, [away]);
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
  return (
    <div role="status" class="visually-hidden" data-testid="announcer">
      {said}
    </div>
  );
}
