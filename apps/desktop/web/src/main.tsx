// Entry of the page: read the preferences, start the window-wide behaviour,
// render the frame.

import { render } from "preact";
import { createAppContext } from "./app/context";
import { startApp } from "./app/startup";
import { App } from "./views/App";
import "./styles/theme.css";

const ctx = createAppContext();
startApp(ctx);

const root = document.getElementById("app");
if (root !== null) render(<App ctx={ctx} />, root);
