import { act, render } from "@testing-library/react";
import { useLayoutEffect } from "react";
import { describe, expect, it } from "vitest";
import { useDrawnInSteps } from "./drawnInSteps";

/** The rows drawn as they changed from commit to commit while the list's length went through `totals`. */
function drawnCounts(first: number, totals: number[]): number[] {
  const drawn: number[] = [];
  function List({ total }: { total: number }) {
    const count = useDrawnInSteps(total, first);
    useLayoutEffect(() => {
      if (drawn.at(-1) !== count) drawn.push(count);
    });
    return null;
  }
  const view = render(<List total={totals[0]} />);
  for (const total of totals.slice(1)) act(() => view.rerender(<List total={total} />));
  view.unmount();
  return drawn;
}

describe("useDrawnInSteps", () => {
  it.each([
    ["a list shorter than the first step at once", 3, [2], [2]],
    ["a list of the first step at once", 3, [3], [3]],
    ["a long list, twice the rows each commit", 3, [20], [3, 6, 12, 20]],
    ["an empty list, then the rows it is given at once", 3, [0, 10], [0, 10]],
    ["a list drawn whole, then every row added at once", 3, [2, 3, 4, 8], [2, 3, 4, 8]],
    ["a list drawn whole, then shorter, then as long again", 3, [7, 5, 7], [3, 6, 7, 5, 7]],
  ])("draws %s", (_, first, totals, drawn) => {
    expect(drawnCounts(first, totals)).toEqual(drawn);
  });
});
