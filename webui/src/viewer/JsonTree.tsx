// JsonTree: a read-only, collapsible view of a value as the page holds it; 64-hex texts and ids
// show as shortened hashes with a copy button.
import { useState } from "preact/hooks";
import type { ComponentChildren } from "preact";
import { IdValue, bytesToHex } from "../rpc/id";
import { CopyButton } from "./CopyButton";
import { buttonRole } from "../chrome/keyboard";
import styles from "./viewer.module.css";

const HASH = /^[0-9a-fA-F]{64}$/;

function Hash({ text }: { text: string }) {
  return (
    <span class={styles.jsonHash}>
      {text.slice(0, 8)}...{text.slice(-8)}
      <CopyButton text={text} />
    </span>
  );
}

function Lines({ open, close, children }: { open: string; close: string; children: ComponentChildren[] }) {
  return (
    <span>
      <span class={styles.jsonBracket}>{open}</span>
      {children.map((child, i) => (
        <div class={styles.jsonIndent} key={i}>
          {child}
          {i < children.length - 1 ? "," : ""}
        </div>
      ))}
      <span class={styles.jsonBracket}>{close}</span>
    </span>
  );
}

function ObjectNode({ value, depth }: { value: Record<string, unknown>; depth: number }) {
  const [expanded, setExpanded] = useState(false);
  const entries = Object.entries(value);
  if (entries.length === 0) return <span class={styles.jsonBracket}>{"{}"}</span>;
  if (depth <= 0 && !expanded)
    return (
      <span class={styles.jsonCollapsed} title="Click to expand" {...buttonRole(() => setExpanded(true))}>
        {"{...}"}
      </span>
    );
  // An expanded node shows only its own members; each nested object takes its own click.
  const inner = depth <= 0 ? -1 : depth - 1;
  return (
    <Lines open="{" close="}">
      {entries.map(([k, v]) => (
        <>
          <span class={styles.jsonKey}>{k}</span>: <Node value={v} depth={inner} />
        </>
      ))}
    </Lines>
  );
}

function Node({ value, depth }: { value: unknown; depth: number }): preact.JSX.Element {
  if (value === null || value === undefined) return <span class={styles.jsonNull}>null</span>;
  if (typeof value === "boolean") return <span class={styles.jsonBool}>{String(value)}</span>;
  if (typeof value === "number" || typeof value === "bigint") return <span class={styles.jsonNumber}>{String(value)}</span>;
  if (typeof value === "string")
    return HASH.test(value) ? <Hash text={value} /> : <span class={styles.jsonString}>"{value}"</span>;
  if (value instanceof IdValue) return <Hash text={value.toString()} />;
  if (value instanceof Uint8Array) return <span class={styles.jsonString}>{`<${value.length} bytes ${bytesToHex(value.subarray(0, 8))}${value.length > 8 ? "…" : ""}>`}</span>;
  if (Array.isArray(value)) {
    if (value.length === 0) return <span class={styles.jsonBracket}>[]</span>;
    if (depth <= 0) return <span class={styles.jsonBracket}>[...]</span>;
    return (
      <Lines open="[" close="]">
        {value.map((v) => (
          <Node value={v} depth={depth - 1} />
        ))}
      </Lines>
    );
  }
  if (value instanceof Map) return <ObjectNode value={Object.fromEntries([...value].map(([k, v]) => [String(k), v]))} depth={depth} />;
  if (typeof value === "object") return <ObjectNode value={value as Record<string, unknown>} depth={depth} />;
  return <span>{String(value)}</span>;
}

export function JsonTree({ data, maxDepth = 3 }: { data: unknown; maxDepth?: number }) {
  return (
    <div class={styles.jsonTree}>
      <Node value={data} depth={maxDepth} />
    </div>
  );
}
