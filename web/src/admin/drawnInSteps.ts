import { startTransition, useEffect, useState } from "react";

/**
 * How many of a list's first `total` rows to draw: `first` rows at its first
 * drawing, then twice as many per commit, each step a transition started once
 * the one before it has been committed, so that the page may paint between
 * them and the first commit stays small; once the list has been drawn whole,
 * all of it (rows added later are drawn at once). A list that comes whole
 * again (a log fetched anew) is drawn in steps again when its part is mounted
 * anew.
 */
export function useDrawnInSteps(total: number, first: number): number {
  // How many rows may be drawn; Infinity once the list has been drawn whole.
  const [limit, setLimit] = useState(first);
  useEffect(() => {
    if (limit !== Infinity) startTransition(() => setLimit(limit < total ? limit * 2 : Infinity));
  }, [limit, total]);
  return Math.min(total, limit);
}
