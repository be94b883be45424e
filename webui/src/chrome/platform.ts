// Where the page runs: desktop or handheld, and which desktop; decided once from the user agent.
import { shellPresent, windowCommand } from "../shell/ipc";

export function isDesktop(ua: string = navigator.userAgent): boolean {
  return !/iphone|ipad|ipod|android/i.test(ua);
}

export function platformOf(platform: string = navigator.platform): "darwin" | "linux" | "win32" {
  const p = platform.toLowerCase();
  if (p.includes("mac")) return "darwin";
  if (p.includes("linux")) return "linux";
  return "win32";
}

export function markRoot(root: HTMLElement = document.documentElement): void {
  if (!isDesktop()) return;
  root.setAttribute("data-desktop", "true");
  root.setAttribute("data-platform", platformOf());
}

export async function bringWindowToFront(): Promise<void> {
  if (!isDesktop() || !shellPresent()) return;
  try {
    await windowCommand("show");
    await windowCommand("unminimize");
    await windowCommand("set_focus");
  } catch {
    // the window stays where it is
  }
}
