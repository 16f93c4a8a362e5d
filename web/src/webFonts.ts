const STYLE_HOST = "https://fonts.googleapis.com";
const FILE_HOST = "https://fonts.gstatic.com";

/** The three web fonts, each a stylesheet of the service's css2 interface. */
const WEB_FONT_SHEETS = [
  `${STYLE_HOST}/css2?family=Roboto+Mono:ital,wght@0,100..700;1,100..700&display=swap`,
  `${STYLE_HOST}/css2?family=Zen+Dots&display=swap`,
  `${STYLE_HOST}/css2?family=Inter:ital,opsz,wght@0,14..32,100..900;1,14..32,100..900&display=swap`,
] as const;

function link(attributes: Record<string, string>): HTMLLinkElement {
  const element = document.createElement("link");
  for (const [name, value] of Object.entries(attributes)) element.setAttribute(name, value);
  return element;
}

/**
 * Adds the web fonts to the page's head: each stylesheet after its two
 * connection hints (the style host, the font files' host). Called once the
 * first screen is painted: in the page itself, the links' requests cost the
 * login card's first paint some 10-25 ms. Each stylesheet loads as "print",
 * which never holds up drawing, and applies once it has arrived; until then,
 * or when the service cannot be reached, the text stays in the fall-back
 * fonts.
 */
export function loadWebFonts(): void {
  for (const href of WEB_FONT_SHEETS) {
    const sheet = link({ rel: "stylesheet", href, media: "print" });
    sheet.addEventListener("load", () => sheet.setAttribute("media", "all"), { once: true });
    document.head.append(
      link({ rel: "preconnect", href: STYLE_HOST }),
      link({ rel: "preconnect", href: FILE_HOST, crossorigin: "" }),
      sheet,
    );
  }
}
