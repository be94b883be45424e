// Small display pieces the inspector's blocks share: a labelled field, a tag, and a shortened
// hex id with its copy button.
import type { ComponentChildren } from "preact";
import { CopyButton } from "../viewer/CopyButton";
import { shortHex } from "./model";
import styles from "./inspector.module.css";

export function Field({ label, children }: { label: string; children: ComponentChildren }) {
  return (
    <div class={styles.field}>
      <span class={styles.label}>{label}</span>
      <span class={styles.value}>{children}</span>
    </div>
  );
}

export function Tag({ text }: { text: string }) {
  return text ? <span class={styles.tag}>{text}</span> : null;
}

export function ShortId({ hex, n }: { hex: string; n: number }) {
  return (
    <span class={styles.mono}>
      {hex ? shortHex(hex, n) : "-"}
      <CopyButton text={hex} />
    </span>
  );
}
