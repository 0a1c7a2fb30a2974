// Entry of the page: read the preferences, start the window-wide behaviour,
// render the frame.

// The theme first, so each screen's own sheet (imported with its views) wins where both set
// the same property.
import "./styles/theme.css";
import { render } from "preact";
import { createAppContext } from "./app/context";
import { startApp } from "./app/startup";
import { App } from "./views/App";

const ctx = createAppContext();
startApp(ctx);

const root = document.getElementById("app");
if (root !== null) render(<App ctx={ctx} />, root);
