// AppShell: the page's frame. The health screen until the backend is ready, then onboarding or
// the main layout with its title bar, rail, side panel and the modal, toast and confirm hosts.
import { useEffect, useRef } from "preact/hooks";
import type { ComponentChild } from "preact";
import { ChevronLeft, X } from "lucide-preact";
import { mainStore } from "../store/main";
import { uiStore } from "../store/ui";
import { useStore } from "../store/use";
import { TopBar } from "./TopBar";
import { Nav } from "./Nav";
import { Announcer } from "./Announcer";
import { ModalHost } from "./ModalHost";
import { ToastHost } from "./ToastHost";
import { ConfirmDialog } from "./ConfirmDialog";
import { bringWindowToFront } from "./platform";
import { returnFocus } from "./focus";
import { useNamedByHeading } from "./dialog";
import { closeKeepingTyped, keepTyped } from "./typed";
import { AppsView } from "../views/apps/AppsView";
import { SettingsView } from "../views/settings/SettingsView";
import { Onboarding } from "../views/onboarding/Onboarding";
import { PeopleView } from "../views/people/PeopleView";
import { IdentityRequestDialog } from "../panels/IdentityRequestDialog";
import { JoinRequestDialog } from "../panels/JoinRequestDialog";
import styles from "./chrome.module.css";

// Before the core's identity list was ever read: the core is away, which says nothing about
// whether the user has an identity. The page reads again when the backend reaches it.
function CoreAway() {
  return (
    <main class={styles.health} data-testid="core-away">
      <div role="status">The core can't be reached right now. Waiting for it to come back...</div>
      <div class={styles.healthLine}>Nothing is lost: the page reads your identities again as soon as it answers.</div>
    </main>
  );
}

function HealthScreen() {
  const health = useStore(mainStore, (s) => s.health);
  const socket = useStore(mainStore, (s) => s.backend.socket);
  return (
    <main class={styles.health} data-testid="health-screen">
      <div>{health.message}</div>
      <div class={styles.healthLine}>
        Backend: {socket} ({health.status})
      </div>
      <div class={styles.healthParts}>
        DB: {health.db} | Vorn: {health.vorn} | Store: {health.store} | Web: {health.webserver}
      </div>
    </main>
  );
}

// Opens node in the modal host unless the modal opened through `held` is still on the stack.
function openOnce(held: { current: number }, node: ComponentChild): void {
  const modal = uiStore.getState().modal;
  if (modal.stack.some((m) => m.id === held.current)) return;
  modal.open(node);
  held.current = uiStore.getState().modal.stack.at(-1)!.id;
}

function CurrentView() {
  const view = useStore(uiStore, (s) => s.view);
  if (view === "apps") return <AppsView />;
  if (view === "settings") return <SettingsView />;
  return <PeopleView />;
}

// Runs what closes panels, once the user agreed to lose what a panel holds typed.
const leavePanels = (close: () => void) => closeKeepingTyped(document.querySelector("#layout > aside"), close);

function Aside() {
  const stack = useStore(uiStore, (s) => s.aside.stack);
  const top = stack[stack.length - 1];
  const aside = uiStore.getState().aside;
  const panel = useNamedByHeading<HTMLElement>();
  return (
    // Escape closes the top panel, as it closes a dialog; a menu or field inside that handles
    // Escape itself marks the key as used.
    <aside
      {...keepTyped}
      onKeyDown={(e) => {
        if (e.key !== "Escape" || e.defaultPrevented || stack.length === 0) return;
        e.preventDefault();
        void leavePanels(aside.pop);
      }}
    >
      <section class={styles.asideBar}>
        <button type="button" aria-label="Close all" onClick={() => void leavePanels(aside.closeAll)}>
          <X size={18} />
        </button>
        <button type="button" aria-label="Back" onClick={() => void leavePanels(aside.pop)}>
          <ChevronLeft size={18} />
        </button>
      </section>
      {/* Where the focus lands as a panel opens: read out by the panel's heading. */}
      <section tabIndex={-1} ref={panel} aria-label="Side panel">
        {top?.node}
      </section>
    </aside>
  );
}

function Layout() {
  const asideShown = useStore(uiStore, (s) => s.aside.show);
  return (
    <>
      <div id="layout" class={asideShown ? "aside" : undefined}>
        <TopBar />
        <Nav />
        <main>
          <CurrentView />
        </main>
        <Aside />
      </div>
      <ModalHost />
      <ToastHost />
      <ConfirmDialog />
    </>
  );
}

// The page's voice lives through every face, so what comes during onboarding is heard too.
export function AppShell() {
  return (
    <>
      <Face />
      <Announcer />
    </>
  );
}

function Face() {
  const ready = useStore(mainStore, (s) => s.ready);
  const identity = useStore(mainStore, (s) => s.identity);
  const identityKnown = useStore(mainStore, (s) => s.identityKnown);
  const joinStatus = useStore(mainStore, (s) => s.joinIdentity.status);
  const pendingAdmin = useStore(mainStore, (s) => s.adminRequest.pending);
  const pendingJoin = useStore(mainStore, (s) => s.contactRequest.pendingJoinRequest);
  const onboarding = useStore(uiStore, (s) => s.onboarding);
  const modals = useStore(uiStore, (s) => s.modal.stack);

  useEffect(() => {
    mainStore.getState().backend.init();
    void mainStore.getState().connect();
  }, []);

  useEffect(() => {
    const ui = uiStore.getState().onboarding;
    if (!identityKnown) return;
    if (identity && !ui.justCreatedIdentity && !ui.isCompleted && joinStatus === "idle") ui.completeOnboarding();
    else if (!identity && !ui.justCreatedIdentity) ui.reset();
  }, [identity, identityKnown, onboarding.justCreatedIdentity, onboarding.isCompleted, joinStatus]);

  // Each request opens its dialog once; a dialog still on the stack shows the newer request itself.
  const adminModal = useRef(0);
  const joinModal = useRef(0);
  useEffect(() => {
    if (pendingAdmin) openOnce(adminModal, <IdentityRequestDialog request={pendingAdmin} />);
  }, [pendingAdmin]);
  // Closed without an answer (Escape, the close button): nothing could answer the app any more.
  useEffect(() => {
    const held = adminModal.current;
    if (!held || modals.some((m) => m.id === held)) return;
    adminModal.current = 0;
    if (mainStore.getState().adminRequest.pending) void mainStore.getState().adminRequest.cancel();
  }, [modals]);
  useEffect(() => {
    if (!pendingJoin) return;
    openOnce(joinModal, <JoinRequestDialog request={pendingJoin} />);
    void bringWindowToFront();
  }, [pendingJoin]);

  if (!ready) return <HealthScreen />;
  if (!identityKnown) return <CoreAway />;
  const props = {
    onCreateIdentity: async (alias: string) => {
      uiStore.getState().onboarding.markIdentityCreated();
      const failed = await mainStore.getState().createIdentity(alias);
      // Nothing was made: the welcome stays, and an identity made elsewhere later is not this one.
      if (failed) uiStore.getState().onboarding.reset();
      return failed;
    },
    onCompleteOnboarding: () => {
      uiStore.getState().onboarding.completeOnboarding();
      // The onboarding goes with the button: the focus starts again at the view.
      returnFocus(null);
    },
  };
  if (!identity) return <Onboarding {...props} />;
  if (!onboarding.isCompleted) return <Onboarding {...props} showConnectFlow />;
  return <Layout />;
}
