// InspectorSection: one collapsible block of the inspector; its content is built only while open.
import { useState } from "preact/hooks";
import { ChevronDown, ChevronUp } from "lucide-preact";
import type { ComponentChildren } from "preact";
import styles from "./inspector.module.css";

export interface InspectorSectionProps {
  title: string;
  badge?: string | number;
  open?: boolean;
  children: () => ComponentChildren;
}

export function InspectorSection({ title, badge, open: initiallyOpen = false, children }: InspectorSectionProps) {
  const [open, setOpen] = useState(initiallyOpen);
  return (
    <section class={styles.section} data-testid={`section-${title.toLowerCase().replace(/ /g, "-")}`}>
      <button type="button" class={styles.sectionHead} aria-expanded={open} onClick={() => setOpen(!open)}>
        <span class={styles.sectionTitle}>{title}</span>
        {badge !== undefined && <span class={styles.badge}>{badge}</span>}
        {open ? <ChevronUp size={16} /> : <ChevronDown size={16} />}
      </button>
      {open && <div class={styles.sectionBody}>{children()}</div>}
    </section>
  );
}
