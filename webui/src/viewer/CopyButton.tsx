// The copy button beside full ids and hashes: writes its text to the clipboard and shows a check
// mark for two seconds once the write succeeded.
import { useEffect, useRef, useState } from "preact/hooks";
import { Check, Copy } from "lucide-preact";
import styles from "./viewer.module.css";

export const COPIED_MS = 2000;

export function CopyButton({ text }: { text: string }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = async (e: Event) => {
    e.stopPropagation();
    await navigator.clipboard.writeText(text);
    setCopied(true);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };
  return (
    <button type="button" class={styles.copyButton} title="Copy to clipboard" onClick={copy} data-copied={copied ? "true" : undefined}>
      {copied ? <Check size={12} /> : <Copy size={12} />}
    </button>
  );
}
