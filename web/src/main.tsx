import "./index.css";
import "./bridge";
import { StrictMode } from "react";
import { createRoot, hydrateRoot } from "react-dom/client";
import { afterPaint } from "./afterPaint";
import { AppRoot } from "./AppRoot";
import { installCrashListeners } from "./crash";
import { UiErrorBoundary } from "./UiErrorBoundary";
import { loadWebFonts } from "./webFonts";

installCrashListeners();

const container = document.getElementById("root")!;
const app = (
  <StrictMode>
    <UiErrorBoundary>
      <AppRoot />
    </UiErrorBoundary>
  </StrictMode>
);
// The built page comes with the login card already in it (firstScreen.tsx):
// take it over rather than draw it again. A card that differs is drawn anew,
// which is no crash.
if (container.firstChild)
  hydrateRoot(container, app, { onRecoverableError: (error) => console.warn("first screen drawn anew:", error) });
else createRoot(container).render(app);
// The web fonts come once the first screen has been painted (see webFonts.ts).
afterPaint(loadWebFonts);
