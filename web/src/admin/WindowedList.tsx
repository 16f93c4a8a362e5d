import { Fragment, useEffect, useLayoutEffect, useRef, useState, type CSSProperties, type ReactNode } from "react";
import Box from "@mui/material/Box";

export interface WindowedListProps {
  /** How many rows the list has. */
  count: number;
  /** The height of every row and the space between two rows, in px. */
  rowHeight: number;
  gap: number;
  /** The list is as tall as its rows up to this, and scrolls beyond it. */
  maxHeight: number;
  /** Rows drawn beyond each edge of the part that shows. */
  overscan: number;
  /** The row at `index`, placed by `style`. */
  row: (index: number, style: CSSProperties) => ReactNode;
  /** Told the rows drawn, first to end (exclusive), whenever they change. */
  onRange?: (first: number, end: number) => void;
}

/** The rows drawn for a list scrolled to `top`: those that show and `overscan` more on each side. */
export function drawnRange(count: number, pitch: number, maxHeight: number, overscan: number, top: number) {
  const first = Math.max(0, Math.floor(top / pitch) - overscan);
  const end = Math.min(count, Math.ceil((top + maxHeight) / pitch) + overscan);
  return { first, end: Math.max(first, end) };
}

/**
 * A scrolling list of rows of one height that draws only the rows that show
 * (and a few beyond): a list of 100,000 rows costs the page as much as one of
 * twenty. The scroll bar stands for the whole list.
 */
export function WindowedList({ count, rowHeight, gap, maxHeight, overscan, row, onRange }: WindowedListProps) {
  const pitch = rowHeight + gap;
  // The scroll position in whole rows: scrolling within a row draws nothing anew.
  const [topRow, setTopRow] = useState(0);
  const { first, end } = drawnRange(count, pitch, maxHeight, overscan, topRow * pitch);

  const latestOnRange = useRef(onRange);
  useLayoutEffect(() => {
    latestOnRange.current = onRange;
  });
  useEffect(() => {
    latestOnRange.current?.(first, end);
  }, [first, end]);

  const rows: ReactNode[] = [];
  for (let i = first; i < end; i++) {
    const style: CSSProperties = {
      position: "absolute",
      top: i * pitch,
      left: 0,
      right: 0,
      height: rowHeight,
      boxSizing: "border-box",
    };
    rows.push(<Fragment key={i}>{row(i, style)}</Fragment>);
  }
  return (
    <Box
      role="list"
      onScroll={(e) => setTopRow(Math.floor(e.currentTarget.scrollTop / pitch))}
      sx={{ maxHeight: `${maxHeight}px`, overflowY: "auto" }}
    >
      <Box sx={{ position: "relative", height: `${Math.max(0, count * pitch - gap)}px` }}>{rows}</Box>
    </Box>
  );
}
