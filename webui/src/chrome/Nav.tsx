// Nav: the navigation rail (People and Apps above, Settings below); a row at the bottom on
// narrow screens.
import type { LucideIcon } from "lucide-preact";
import { LayoutGrid, Settings, Users } from "lucide-preact";
import { actionAttributes, actionInfo } from "./actions";
import { isDesktop } from "./platform";
import { DRAG_REGION } from "../shell/ipc";
import { uiStore, type View } from "../store/ui";
import { useStore } from "../store/use";
import styles from "./chrome.module.css";

function NavButton({ action, view, Icon }: { action: string; view: View; Icon: LucideIcon }) {
  const current = useStore(uiStore, (s) => s.view);
  return (
    <button
      type="button"
      class={current === view ? `${styles.navButton} ${styles.active}` : styles.navButton}
      aria-current={current === view ? "page" : undefined}
      onClick={() => uiStore.getState().setView(view)}
      {...actionAttributes(action)}
    >
      <Icon size={20} />
      <span class={styles.navLabel}>{actionInfo(action).label}</span>
    </button>
  );
}

export function Nav() {
  const drag = isDesktop() ? DRAG_REGION : {};
  return (
    <nav class={styles.nav} {...drag}>
      <section {...drag}>
        <NavButton action="nav.people" view="people" Icon={Users} />
        <NavButton action="nav.apps" view="apps" Icon={LayoutGrid} />
      </section>
      <section {...drag}>
        <NavButton action="nav.settings" view="settings" Icon={Settings} />
      </section>
    </nav>
  );
}
