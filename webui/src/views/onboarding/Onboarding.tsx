// Onboarding: the first screen of a user without an identity: pick an alias or join an identity
// of another instance, then the connect step with the embedded People view.
import { useEffect, useRef, useState } from "preact/hooks";
import type { ComponentChildren } from "preact";
import { ArrowLeft, Check, Code, Gauge, HardDrive, Info, Link, MonitorSmartphone, Server, Shield, User, Workflow } from "lucide-preact";
import { shownActionAttributes } from "../../chrome/actions";
import { atNameLimit, NAME_LIMIT_HINT, nameInput } from "../../chrome/names";
import { mainStore } from "../../store/main";
import { useStore } from "../../store/use";
import { PeopleView } from "../people/PeopleView";
import { JoinStates } from "./JoinStates";
import styles from "./onboarding.module.css";

export interface OnboardingProps {
  // Resolves null once the identity exists, else the text to show under the form.
  onCreateIdentity(alias: string): Promise<string | null> | void;
  onCompleteOnboarding(): void;
  showConnectFlow?: boolean;
}

export const CREATE_DELAY_MS = 600;

const STACK: [typeof Shield, string, string][] = [
  [Shield, "Identity-First Design", "Your identity is an Ed25519 keypair - no usernames, passwords, or email verification. Every action is cryptographically signed. Add multiple devices as \"signers\" to your identity, and your data follows you across the network."],
  [Server, "Peer-to-Peer Sync", "Connect directly with contacts via DHT discovery and relay servers for NAT traversal. Data syncs peer-to-peer using the Document Store - a content-addressed storage layer with sharing policies that control who sees what."],
  [HardDrive, "Content-Addressed Storage", "Documents are identified by cryptographic hashes. The Document Store tracks version history and syncs changes between peers. Files transfer directly between devices with automatic chunking and resume support."],
  [MonitorSmartphone, "Local-First Architecture", "Each node runs the Vorn core for networking and a local backend with its own storage for the application logic; the interface talks to the backend over RPC. Everything works offline and syncs when peers connect."],
  [Gauge, "Real-Time Streams", "Streaming RPC for file transfers with backpressure handling. Live subscriptions for document changes. Signal-based events for instant UI updates. No polling required."],
  [Code, "Open Stack", "Built to be understood and extended. The Vorn protocol, Document Store, and RPC layer are all independent libraries. Vorn Dashboard is the admin app - the patterns work for any distributed application."],
];

function Screen({ children }: { children: ComponentChildren }) {
  return (
    <main class={styles.screen} data-testid="identity-creation">
      {children}
    </main>
  );
}

function Illustration() {
  return (
    <div class={styles.illustration} aria-hidden="true">
      <svg class={styles.lines} viewBox="0 0 120 120">
        <line x1="60" y1="90" x2="30" y2="30" />
        <line x1="60" y1="90" x2="90" y2="30" />
        <line x1="60" y1="90" x2="60" y2="30" />
      </svg>
      {["0s", "0.5s", "1s"].map((delay) => (
        <div key={delay} class={styles.node} style={{ "--delay": delay }}>
          <Workflow size={18} />
        </div>
      ))}
      <div class={styles.center}>
        <User size={22} />
      </div>
    </div>
  );
}

function ConnectStep({ onComplete }: { onComplete(): void }) {
  const identity = useStore(mainStore, (s) => s.identity);
  const contacts = useStore(mainStore, (s) => s.contacts);
  const contact = contacts.find((c) => !c.privkey);
  return (
    <div class={`connectFlow ${styles.connectFlow}`}>
      {contact ? (
        <>
          <h1 class={styles.title}>Connected!</h1>
          <p class={styles.subtitle}>
            You are now connected with <strong>{contact.name || "your first contact"}</strong>. You can add more
            identities and contacts on the People page.
          </p>
          <button type="button" class={styles.primary} data-testid="continue-to-app-button" onClick={onComplete}>
            <Check size={18} /> Continue to App
          </button>
        </>
      ) : (
        <>
          <h1 class={styles.title}>Hi {identity?.name}!</h1>
          <p class={styles.subtitle}>Your cryptographic identity has been created. Now let's find people to connect with.</p>
          <PeopleView embedded onComplete={onComplete} />
        </>
      )}
    </div>
  );
}

export function Onboarding({ onCreateIdentity, onCompleteOnboarding, showConnectFlow = false }: OnboardingProps) {
  const identity = useStore(mainStore, (s) => s.identity);
  const joinStatus = useStore(mainStore, (s) => s.joinIdentity.status);
  const [alias, setAlias] = useState("");
  const [expanded, setExpanded] = useState(false);
  const [creating, setCreating] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const [mode, setMode] = useState<"choose" | "joining">("choose");
  // Set at once, before the button re-renders disabled: a second Enter must not create again.
  const busy = useRef(false);
  const input = useRef<HTMLInputElement>(null);
  const timer = useRef<ReturnType<typeof setTimeout>>();

  useEffect(() => () => clearTimeout(timer.current), []);
  useEffect(() => {
    if (!expanded) input.current?.focus();
  }, []);

  if (showConnectFlow && identity && joinStatus === "idle")
    return (
      <Screen>
        <ConnectStep onComplete={onCompleteOnboarding} />
      </Screen>
    );

  if (joinStatus !== "idle" || mode === "joining")
    return (
      <Screen>
        <div class={styles.content}>
          <button
            type="button"
            class={styles.back}
            data-testid="join-back-button"
            onClick={() => {
              void mainStore.getState().joinIdentity.cancel();
              setMode("choose");
            }}
          >
            <ArrowLeft size={16} /> Back
          </button>
          <JoinStates
            testIds
            success={
              <button type="button" class={styles.primary} data-testid="join-continue-button" onClick={onCompleteOnboarding}>
                Continue
              </button>
            }
          />
        </div>
      </Screen>
    );

  const tooShort = alias.length > 0 && alias.length < 2;
  const submit = (e: Event) => {
    e.preventDefault();
    if (alias.length < 2 || busy.current) return;
    busy.current = true;
    setCreating(true);
    setFailure(null);
    timer.current = setTimeout(async () => {
      const failed = await onCreateIdentity(alias);
      if (typeof failed !== "string") return;
      busy.current = false;
      setCreating(false);
      setFailure(failed);
    }, CREATE_DELAY_MS);
  };

  return (
    <Screen>
      <div class={creating ? `animateUp ${styles.content} ${styles.animateUp}` : styles.content}>
        <Illustration />
        <h1 class={styles.title}>Welcome to Vorn Dashboard</h1>
        <p class={styles.subtitle}>No registration required. Just choose an alias and join the peer-to-peer network.</p>
        <button type="button" class={styles.learnMore} data-testid="learn-more-button" onClick={() => setExpanded(!expanded)}>
          <Info size={16} /> Wait, no registration? Learn more
        </button>
        {expanded && (
          <div class={styles.tech} data-testid="tech-content">
            <h3>The Vorn Stack</h3>
            <p>
              Vorn Dashboard is built on the Vorn Model - an architecture where identity is the foundation. Here's what
              makes it different:
            </p>
            {STACK.map(([Icon, title, text]) => (
              <section key={title}>
                <Icon size={20} />
                <div>
                  <h4>{title}</h4>
                  <p>{text}</p>
                </div>
              </section>
            ))}
          </div>
        )}
        <form class={styles.form} onSubmit={submit}>
          <input
            ref={input}
            class={styles.alias}
            placeholder="Choose your alias"
            data-testid="identity-alias-input"
            value={alias}
            onInput={nameInput(alias, setAlias)}
          />
          <button type="submit" class={styles.primary} disabled={alias.length < 2 || creating} {...shownActionAttributes("identity.create")}>
            {creating ? "Creating..." : "Join Network"}
          </button>
        </form>
        {tooShort && <p class={styles.hint}>Alias must be at least 2 characters</p>}
        {atNameLimit(alias) && <p class={styles.hint}>{NAME_LIMIT_HINT}</p>}
        {failure && <p class={styles.errorText} role="alert">{failure}</p>}
        <div class={styles.divider}>or</div>
        <button
          type="button"
          class={styles.secondary}
          data-testid="link-existing-identity-button"
          onClick={() => {
            setMode("joining");
            void mainStore.getState().joinIdentity.start();
          }}
        >
          <Link size={16} /> Already have an identity? Join from here
        </button>
      </div>
    </Screen>
  );
}
