import { StrictMode } from "react";
import { renderToString } from "react-dom/server";
import { LoginScreen } from "./LoginScreen";

const ignore = () => {};

/**
 * The login card as the page first draws it (no session and no readiness
 * report known yet), as markup. The build writes it into the page, so that the
 * card is painted as soon as the page has arrived, while the page's script is
 * still being fetched and run; the script then takes the card over.
 */
export function firstScreenMarkup(): string {
  return renderToString(
    <StrictMode>
      <LoginScreen
        id=""
        password=""
        busy={false}
        error=""
        envReady={false}
        skipped={false}
        onIdChange={ignore}
        onPasswordChange={ignore}
        onSubmit={ignore}
        onReopenSetup={ignore}
      />
    </StrictMode>,
  );
}
