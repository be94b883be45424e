// IdentityName: a uid shown by the name the page knows for it (a contact, the own identity, or
// the core's "identity.get"), else as a short hex with a copy button.
import { createContext } from "preact";
import { useContext, useEffect, useState } from "preact/hooks";
import { IdValue, hexOf } from "../rpc/id";
import type { RpcService } from "../rpc/service";
import { mainStore } from "../store/main";
import { useStore } from "../store/use";
import { ShortId } from "./Fields";
import type { Rec } from "./model";
import styles from "./inspector.module.css";

// One core lookup per uid for as long as the inspector that holds this map is open.
export type NameLookups = Map<string, Promise<string | null>>;
export const NameLookupContext = createContext<NameLookups | null>(null);

async function askCore(rpc: RpcService, uid: string): Promise<string | null> {
  const [err, data] = await rpc.vorn<Rec>("identity.get", [IdValue.fromHex(uid)]);
  return !err && typeof data?.name === "string" && data.name ? data.name : null;
}

function knownName(uid: string, contacts: Rec[], own: Rec | null): string | null {
  const contact = contacts.find((c) => hexOf(c.uid) === uid);
  if (contact?.name) return contact.name;
  if (own && hexOf(own.uid) === uid && own.name) return `${own.name} (you)`;
  return null;
}

export function IdentityName({ uid }: { uid: string }) {
  const contacts = useStore(mainStore, (s) => s.contacts);
  const own = useStore(mainStore, (s) => s.identity);
  const rpc = useStore(mainStore, (s) => s.rpc);
  const lookups = useContext(NameLookupContext);
  const known = knownName(uid, contacts, own);
  const [asked, setAsked] = useState<string | null>(null);

  useEffect(() => {
    if (known || !rpc || !uid) return;
    let live = true;
    let lookup = lookups?.get(uid);
    if (!lookup) {
      lookup = askCore(rpc, uid).catch(() => null);
      lookups?.set(uid, lookup);
    }
    void lookup.then((name) => live && setAsked(name));
    return () => {
      live = false;
    };
  }, [uid, known, rpc]);

  const name = known ?? asked;
  if (name)
    return (
      <span class={styles.signerName} title={uid}>
        {name}
      </span>
    );
  return <ShortId hex={uid} n={8} />;
}
