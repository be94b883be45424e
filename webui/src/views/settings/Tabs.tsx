// Tabs: the settings view's tab strip. Every tab is a tab stop, so Tab and Enter reach them all;
// arrow keys, Home and End move too. Only the selected panel is mounted, so a panel's effects end
// when its tab is left.
import type { ComponentChild } from "preact";
import { useId, useRef, useState } from "preact/hooks";

export interface TabDef {
  key: string;
  label: ComponentChild;
  testid?: string;
}

const MOVES: Record<string, (i: number, n: number) => number> = {
  ArrowRight: (i, n) => (i + 1) % n,
  ArrowDown: (i, n) => (i + 1) % n,
  ArrowLeft: (i, n) => (i + n - 1) % n,
  ArrowUp: (i, n) => (i + n - 1) % n,
  Home: () => 0,
  End: (_i, n) => n - 1,
};

export function Tabs({ tabs, children }: { tabs: TabDef[]; children: (key: string) => ComponentChild }) {
  const [selected, setSelected] = useState(0);
  const base = useId();
  const list = useRef<HTMLDivElement>(null);
  const current = tabs[Math.min(selected, tabs.length - 1)];

  const onKeyDown = (e: KeyboardEvent) => {
    const move = MOVES[e.key];
    if (!move) return;
    e.preventDefault();
    const next = move(selected, tabs.length);
    setSelected(next);
    list.current?.querySelectorAll<HTMLButtonElement>("[role=tab]")[next]?.focus();
  };

  return (
    <div class="settings-tabs">
      <div class="settings-tab-list" role="tablist" ref={list} onKeyDown={onKeyDown}>
        {tabs.map((t, i) => (
          <button
            type="button"
            role="tab"
            key={t.key}
            id={`${base}-tab-${t.key}`}
            class={i === selected ? "settings-tab selected" : "settings-tab"}
            aria-selected={i === selected}
            aria-controls={`${base}-panel`}
            tabIndex={0}
            data-testid={t.testid}
            onClick={() => setSelected(i)}
          >
            {t.label}
          </button>
        ))}
      </div>
      <div class="settings-panel" role="tabpanel" id={`${base}-panel`} aria-labelledby={`${base}-tab-${current.key}`} key={current.key}>
        {children(current.key)}
      </div>
    </div>
  );
}
