import { useLayoutEffect } from "react";

/**
 * Scrolls the page to its top whenever `key` changes, before the change is
 * drawn: a new screen or tab starts at its top, not where the user had
 * scrolled the one before (the page scrolls as a whole, under sticky bars).
 */
export function useStartAtTop(key: unknown): void {
  useLayoutEffect(() => {
    const page = document.scrollingElement;
    if (page) page.scrollTop = 0;
  }, [key]);
}
