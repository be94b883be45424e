// The control that sends a contact request to a nearby peer or a directory entry: one button
// for a single sender identity, else a menu of senders where only a chosen item sends.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { shownActionAttributes } from "../../chrome/actions";
import { focusFirstItem, menuKeys } from "../../chrome/focus";
import type { IdentityRecord } from "./people";
import styles from "./people.module.css";

export interface SendControlProps {
  senders: IdentityRecord[];
  // Whom the request goes to: controls of several rows are told apart by it.
  to: string;
  status?: "sending" | "sent";
  onSend(sender: IdentityRecord): void;
}

// What is said once a request went: with the sender's name when there was a choice.
export function sentLine(to: string, sender: IdentityRecord, senders: IdentityRecord[]): string {
  return senders.length > 1 ? `Contact request sent to ${to} as ${sender.name}` : `Contact request sent to ${to}`;
}

export function SendControl({ senders, to, status, onSend }: SendControlProps) {
  const [open, setOpen] = useState(false);
  const place = useRef<HTMLSpanElement>(null);
  const held = useRef(false); // the focus is in here
  // What replaces the control (the status, or the control again after a failure) keeps the focus
  // it held; it never drops to the page.
  // An item the list moved (the senders read again in another order) lost the focus in the move:
  // it gets it back.
  const last = useRef<HTMLElement | null>(null);
  useLayoutEffect(() => {
    const at = document.activeElement;
    const here = place.current;
    if (!held.current || !here || (at && at !== document.body && at.isConnected)) return;
    const to = last.current?.isConnected && here.contains(last.current) ? last.current : here.querySelector<HTMLElement>("button, [tabindex]");
    to?.focus({ preventScroll: true });
  });
  useEffect(() => {
    if (!open) return;
    const outside = (e: MouseEvent) => {
      if (!place.current?.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", outside);
    return () => document.removeEventListener("mousedown", outside);
  }, [open]);
  const send = (sender: IdentityRecord) => {
    setOpen(false);
    onSend(sender);
  };
  const body = () => {
    if (status === "sent" || status === "sending")
      return (
        <span class={styles.sent} tabIndex={-1}>
          {status === "sent" ? "Request sent ✓" : "Sending..."}
        </span>
      );
    if (senders.length === 1)
      return (
        <button type="button" class={styles.primary} onClick={() => send(senders[0])} {...shownActionAttributes("contact.sendRequest")} aria-label={`Send Request to ${to}`}>
          Send Request
        </button>
      );
    // Moving through the senders is not choosing one: only Enter or a click on an item sends.
    return (
      <>
        <button
          type="button"
          class={styles.select}
          aria-haspopup="menu"
          aria-expanded={open}
          aria-label={`Send Request as... to ${to}`}
          onClick={() => setOpen(!open)}
          onKeyDown={(e) => {
            if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
            e.preventDefault();
            setOpen(true);
          }}
        >
          Send Request as...
        </button>
        {open && (
          <div
            class={styles.menu}
            role="menu"
            aria-label={`Send Request to ${to} as`}
            ref={focusFirstItem}
            onKeyDown={menuKeys}
          >
            {senders.map((s) => (
              <button key={s.hash} type="button" role="menuitem" onClick={() => send(s)}>
                {s.name}
              </button>
            ))}
          </div>
        )}
      </>
    );
  };
  return (
    <span
      ref={place}
      class={styles.kebabWrap}
      onFocusIn={(e) => {
        held.current = true;
        last.current = e.target as HTMLElement;
      }}
      // Escape closes the menu wherever the focus is in here, and leaves it on the menu's button.
      onKeyDown={(e) => {
        if (e.key !== "Escape" || !open) return;
        e.preventDefault();
        e.stopPropagation();
        setOpen(false);
        place.current?.querySelector<HTMLElement>("[aria-haspopup]")?.focus();
      }}
      // Left for elsewhere, not taken away with what held it.
      onFocusOut={(e) => {
        const from = e.target as Node;
        const next = e.relatedTarget as Node | null;
        if (next && place.current?.contains(next)) return;
        if (next) setOpen(false);
        setTimeout(() => {
          if (from.isConnected && !place.current?.contains(document.activeElement)) held.current = false;
        }, 0);
      }}
    >
      {body()}
    </span>
  );
}
