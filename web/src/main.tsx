import "./index.css";
import "./bridge";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { AppRoot } from "./AppRoot";
import { installCrashListeners } from "./crash";
import { UiErrorBoundary } from "./UiErrorBoundary";

installCrashListeners();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <UiErrorBoundary>
      <AppRoot />
    </UiErrorBoundary>
  </StrictMode>,
);
