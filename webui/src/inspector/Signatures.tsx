// The document's signatures: who signed, with which algorithm and claim, and the signature bytes;
// Verify All asks the backend, which serves no such check, so nothing changes.
import { useState } from "preact/hooks";
import { IdValue, bytesToHex } from "../rpc/id";
import { mainStore } from "../store/main";
import { useStore } from "../store/use";
import { Field, ShortId, Tag } from "./Fields";
import { hexText, type Rec } from "./model";
import styles from "./inspector.module.css";

// Bytes arrive as IdValue when they are 32 long, else as a byte array; text stays as it came.
function bytesOf(x: unknown): Uint8Array | null {
  if (x instanceof IdValue) return x.bytes;
  return x instanceof Uint8Array ? x : null;
}

function claimText(claim: unknown): string {
  const b = bytesOf(claim);
  return b ? new TextDecoder().decode(b) : String(claim);
}

function signText(sign: unknown): string {
  const b = bytesOf(sign);
  return b ? bytesToHex(b) : String(sign);
}

export function Signatures({ hash, list }: { hash: string; list: unknown }) {
  const rpc = useStore(mainStore, (s) => s.rpc);
  const [verifying, setVerifying] = useState(false);
  const sigs = Array.isArray(list) ? (list as Rec[]) : [];
  if (sigs.length === 0) return <p class={styles.muted}>No signatures</p>;

  const verify = async () => {
    if (!rpc) return;
    setVerifying(true);
    await rpc.request("debug.document.verify", [IdValue.fromHex(hash)]);
    setVerifying(false);
  };

  return (
    <div class={styles.signatures}>
      <button type="button" class={styles.secondary} disabled={verifying} onClick={() => void verify()}>
        {verifying ? "Verifying..." : "Verify All"}
      </button>
      <Field label="Signs Document Hash">
        <ShortId hex={hash} n={12} />
      </Field>
      {sigs.map((sig, i) => (
        <div class={styles.card} key={i} data-testid="signature">
          <div class={styles.cardTitle}>Signature {i + 1}</div>
          <Field label="Signer (uid)">
            <ShortId hex={hexText(sig.uid)} n={12} />
          </Field>
          {sig.algo !== undefined && sig.algo !== null && (
            <Field label="Algorithm">
              <Tag text={String(sig.algo)} />
            </Field>
          )}
          {sig.claim !== undefined && sig.claim !== null && <Field label="Claim">{claimText(sig.claim)}</Field>}
          <Field label="Signature">
            <ShortId hex={signText(sig.sign)} n={16} />
          </Field>
        </div>
      ))}
    </div>
  );
}
