// The page's entry: the stores, the console mirror and the root attributes, then AppShell
// mounted into the document's root element.
import { render } from "preact";
import "@fontsource/inter/400.css";
import "@fontsource/inter/500.css";
import "@fontsource/inter/600.css";
import "./styles.css";
import { mainStore } from "./store/main";
import { uiStore } from "./store/ui";
import { ConsoleMirror } from "./chrome/console-mirror";
import { markRoot } from "./chrome/platform";
import { AppShell } from "./chrome/AppShell";
import { installFocusKeeper } from "./chrome/focus";
import { installTypedNotes } from "./chrome/typed";

void mainStore;
void uiStore;
new ConsoleMirror().install();
markRoot();
installFocusKeeper();
installTypedNotes();

const root = document.getElementById("root");
if (root) render(<AppShell />, root);
