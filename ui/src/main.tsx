import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "@fontsource-variable/instrument-sans/wght.css";
import "@fontsource-variable/jetbrains-mono/wght.css";
import "./styles/base.css";
import "./styles/shell.css";
import "./styles/inbox.css";
import "./styles/board.css";
import "./styles/settings.css";
import "./styles/chat.css";
import "./styles/overnight.css";
import "./styles/approval.css";
import "./styles/night-runs.css";
import "./styles/morning.css";
import { App } from "./components/App";

const container = document.getElementById("root");
if (container !== null) {
  createRoot(container).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
