import { afterEach, describe, expect, it } from "vitest";
import { loadWebFonts } from "./webFonts";

const links = () =>
  [...document.head.querySelectorAll("link")].map((l) => ({
    rel: l.rel,
    href: l.getAttribute("href"),
    crossorigin: l.getAttribute("crossorigin"),
    media: l.getAttribute("media"),
  }));

afterEach(() => document.head.replaceChildren());

describe("loadWebFonts", () => {
  it("adds each font's stylesheet after the two connection hints, not yet applied", () => {
    loadWebFonts();
    const block = (family: string) => [
      { rel: "preconnect", href: "https://fonts.googleapis.com", crossorigin: null, media: null },
      { rel: "preconnect", href: "https://fonts.gstatic.com", crossorigin: "", media: null },
      {
        rel: "stylesheet",
        href: `https://fonts.googleapis.com/css2?family=${family}&display=swap`,
        crossorigin: null,
        media: "print",
      },
    ];
    expect(links()).toEqual(
      [
        "Roboto+Mono:ital,wght@0,100..700;1,100..700",
        "Zen+Dots",
        "Inter:ital,opsz,wght@0,14..32,100..900;1,14..32,100..900",
      ].flatMap(block),
    );
  });

  it.each([
    ["loaded", "load", "all"],
    ["failed", "error", "print"],
  ])("a stylesheet that %s is applied or left aside", (_, event, media) => {
    loadWebFonts();
    const sheets = [...document.head.querySelectorAll<HTMLLinkElement>("link[rel=stylesheet]")];
    sheets[1].dispatchEvent(new Event(event));
    expect(sheets.map((s) => s.media)).toEqual(["print", media, "print"]);
  });
});
