// TopBar: the page's own title bar on the desktop: drag region, search field, action buttons,
// the theme switch and the window controls.
import { useEffect, useState } from "preact/hooks";
import { Bell, Plus, RefreshCw, Search, Sun, Moon, SunMoon, User } from "lucide-preact";
import { DRAG_REGION, windowCommand } from "../shell/ipc";
import { isDesktop, platformOf } from "./platform";
import { uiStore, nextTheme } from "../store/ui";
import { useStore } from "../store/use";
import { closeKeepingTyped } from "./typed";
import styles from "./chrome.module.css";

function ThemeIcon({ theme }: { theme: string }) {
  if (theme === "light") return <Sun size={16} />;
  if (theme === "dark") return <Moon size={16} />;
  return <SunMoon size={16} />;
}

export function TopBar() {
  const theme = useStore(uiStore, (s) => s.theme.current);
  const [maximized, setMaximized] = useState(false);
  const darwin = platformOf() === "darwin";
  useEffect(() => {
    if (!isDesktop() || darwin) return;
    windowCommand("is_maximized").then(
      (v) => setMaximized(v === true),
      () => {},
    );
  }, []);
  if (!isDesktop()) return null;

  const toggleMaximize = async () => {
    await windowCommand("toggle_maximize");
    setMaximized((await windowCommand("is_maximized")) === true);
  };

  return (
    <header class={styles.topbar} data-testid="topbar" {...DRAG_REGION}>
      {!darwin && (
        <h1 class={styles.title} {...DRAG_REGION}>
          Vorn
        </h1>
      )}
      <div class={styles.search}>
        <Search size={12} />
        <input type="text" placeholder="Search..." aria-label="Search" />
      </div>
      <div class={styles.actions}>
        <button type="button" title="Create">
          <Plus size={16} />
        </button>
        <button type="button" title="Notifications">
          <Bell size={16} />
        </button>
        <button type="button" title="Profile">
          <User size={16} />
        </button>
        {/* A reload drops whatever was typed anywhere on the page, so it asks first. */}
        <button
          type="button"
          title="Refresh"
          aria-label="Reload page"
          onClick={() => void closeKeepingTyped(document.body, () => window.location.reload())}
        >
          <RefreshCw size={16} />
        </button>
        <button type="button" title={`Theme: ${theme}`} onClick={() => uiStore.getState().theme.set(nextTheme(theme))}>
          <ThemeIcon theme={theme} />
        </button>
      </div>
      {!darwin && (
        <div class={styles.controls}>
          <button type="button" title="Minimize" onClick={() => void windowCommand("minimize")}>
            <svg width="10" height="10" viewBox="0 0 10 10">
              <path d="M0 5h10" stroke="currentColor" />
            </svg>
          </button>
          <button type="button" title={maximized ? "Restore" : "Maximize"} onClick={() => void toggleMaximize()}>
            {maximized ? (
              <svg width="10" height="10" viewBox="0 0 10 10" fill="none" stroke="currentColor">
                <rect x="0.5" y="2.5" width="7" height="7" />
                <path d="M2.5 2.5V0.5h7v7h-2" />
              </svg>
            ) : (
              <svg width="10" height="10" viewBox="0 0 10 10" fill="none" stroke="currentColor">
                <rect x="0.5" y="0.5" width="9" height="9" />
              </svg>
            )}
          </button>
          <button type="button" title="Close" class={styles.close} onClick={() => void windowCommand("close")}>
            <svg width="10" height="10" viewBox="0 0 10 10">
              <path d="M0 0l10 10M10 0L0 10" stroke="currentColor" />
            </svg>
          </button>
        </div>
      )}
    </header>
  );
}
