import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";
import { removeFakeBridge } from "./fakeBridge";

afterEach(() => {
  cleanup();
  removeFakeBridge();
  document.getElementById("crash-overlay")?.remove();
});
