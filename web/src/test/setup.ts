import { cleanup, configure } from "@testing-library/react";
import { afterEach } from "vitest";
import { removeFakeBridge } from "./fakeBridge";

// findBy… and waitFor give up after this long: far more than a quiet machine needs, so that a loaded
// one does not fail a test that would pass.
configure({ asyncUtilTimeout: 15_000 });

afterEach(() => {
  cleanup();
  removeFakeBridge();
  document.getElementById("crash-overlay")?.remove();
});
