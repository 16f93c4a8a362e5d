const EMPTY_ROOT = '<div id="root"></div>';

/** The page with `markup` inside its (empty) root element; fails for a page without one. */
export function withFirstScreen(page: string, markup: string): string {
  const at = page.indexOf(EMPTY_ROOT);
  if (at < 0 || page.indexOf(EMPTY_ROOT, at + 1) >= 0) throw new Error(`the page has no single ${EMPTY_ROOT}`);
  return page.slice(0, at) + `<div id="root">${markup}</div>` + page.slice(at + EMPTY_ROOT.length);
}
