// The page's entry: mounts the application into the document's root element.
// Views and stores live beside it in src/ and are started from here.
import { render } from "preact";
import "./styles.css";

function App() {
  return <main class="app">Vorn</main>;
}

const root = document.getElementById("root");
if (root) render(<App />, root);
