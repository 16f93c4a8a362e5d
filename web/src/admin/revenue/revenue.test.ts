import { describe, expect, it } from "vitest";
import type { CentralOrder } from "../../records";
import { rupees } from "../common";
import { parseServiceDate } from "../serviceDate";
import { DAY_MS, revenueFigures, wholeRupees } from "./revenue";

// Reference time: Wednesday 5 March 2025, 15:00 in the test zone (+05:30).
const NOW = parseServiceDate("2025-03-05T15:00:00+05:30")!;
const at = (iso: string) => parseServiceDate(iso)!;

let nextId = 0;
function order(
  pay_status: string,
  cost: number | null,
  created_at: string | null,
  name: string | null = null,
): CentralOrder {
  nextId += 1;
  return {
    order_id: `o${nextId}`,
    location_id: "loc-7",
    job_status: "completed",
    pay_status,
    cost,
    name,
    mobile: null,
    created_at,
  };
}

const ORDERS = [
  /* 1 */ order("paid", 100, "2025-03-05T00:00:00+05:30"), // today's midnight exactly
  /* 2 */ order("paid", 50, "2025-03-04T18:29:59.999Z"), // a millisecond before it: Tuesday
  /* 3 */ order("refunded", 50, "2025-03-05T10:00:00"), // local time, no offset; a refund adds
  /* 4 */ order("paid", null, "2025-03-05T08:00:00Z"), // today, without a cost
  /* 5 */ order("unpaid", 999, "2025-03-05T09:00:00Z"),
  /* 6 */ order("Paid", 999, "2025-03-05T09:00:00Z"),
  /* 7 */ order("paid", 20, "2025-02-27T00:00:00+05:30"), // six days before midnight, the edge
  /* 8 */ order("paid", 7, "2025-02-26T23:59:59+05:30"), // just outside the seven days
  /* 9 */ order("paid", 3, null),
  /* 10 */ order("paid", 4, "2025-03-05 10:00:00"), // a loose form reads as no time
  /* 11 */ order("paid", 12.5, "2025-03-07T12:00:00+05:30"), // Friday, after the reference time
  /* 12 */ order("paid", 0.4, "2025-03-03T00:00:00+05:30"), // Monday's first moment
];

describe("revenueFigures", () => {
  const figures = revenueFigures(ORDERS, NOW);

  it("sums the three cards by their own counting rules", () => {
    expect([rupees(figures.today.amount), figures.today.count]).toEqual(["₹162.50", 4]);
    expect([rupees(figures.lastSevenDays.amount), figures.lastSevenDays.count]).toEqual(["₹232.90", 6]);
    expect([rupees(figures.allTime.amount), figures.allTime.count]).toEqual(["₹246.90", 9]);
    expect(figures.countedTotal).toBe(10);
  });

  it("lays the week out from Monday, each day from local midnight to the next", () => {
    expect(figures.week.map((d) => d.start)).toEqual(
      Array.from({ length: 7 }, (_, i) => at("2025-03-03T00:00:00+05:30") + i * DAY_MS),
    );
    expect(figures.week.map((d) => [wholeRupees(d.amount), d.count])).toEqual([
      ["₹0", 1],
      ["₹50", 1],
      ["₹150", 2],
      ["₹0", 0],
      ["₹13", 1],
      ["₹0", 0],
      ["₹0", 0],
    ]);
    expect(figures.week.map((d) => d.isToday)).toEqual([false, false, true, false, false, false, false]);
    expect(figures.week[0].amount).toBeGreaterThan(0);
  });

  it("lists counted orders newest first, those without a time last in the order received", () => {
    expect(figures.transactions.map((t) => t.order.order_id)).toEqual([
      "o11",
      "o4",
      "o3",
      "o1",
      "o2",
      "o12",
      "o7",
      "o8",
      "o9",
      "o10",
    ]);
    expect(figures.transactions.find((t) => t.order.order_id === "o3")!.time).toBe(at("2025-03-05T04:30:00Z"));
  });

  it.each([
    ["a Sunday", 6, "2025-03-09T23:59:59+05:30", "2025-03-03T00:00:00+05:30"],
    ["a Monday", 0, "2025-03-10T00:00:00+05:30", "2025-03-10T00:00:00+05:30"],
    ["a Wednesday just after midnight", 2, "2025-03-05T00:00:01+05:30", "2025-03-03T00:00:00+05:30"],
  ])("on %s today is box %i of the week from the Monday", (_, todayBox, now, monday) => {
    const week = revenueFigures([], at(now)).week;
    expect(week[0].start).toBe(at(monday));
    expect(week.findIndex((d) => d.isToday)).toBe(todayBox);
  });

  it("counts an order at the day's edges where it belongs", () => {
    const edges = [
      order("paid", 1, "2025-03-04T23:59:59.999+05:30"),
      order("paid", 2, "2025-03-05T00:00:00.000+05:30"),
      order("paid", 4, "2025-03-05T23:59:59.999+05:30"),
      order("paid", 8, "2025-03-06T00:00:00+05:30"),
    ];
    const figures = revenueFigures(edges, NOW);
    expect(figures.week.slice(1, 4).map((d) => d.amount)).toEqual([1, 6, 8]);
    expect(figures.today.amount).toBe(14);
  });

  it("lists at most 150 rows while the header counts them all", () => {
    const many = Array.from({ length: 200 }, (_, i) =>
      order("paid", 1, new Date(at("2025-01-01T00:00:00Z") + i * 60_000).toISOString()),
    );
    const figures = revenueFigures(many, NOW);
    expect(figures.countedTotal).toBe(200);
    expect(figures.transactions).toHaveLength(150);
    expect(figures.transactions[0].order).toBe(many[199]);
    expect(figures.transactions[149].order).toBe(many[50]);
  });

  it("starts at zero without orders", () => {
    const empty = revenueFigures([], NOW);
    expect([empty.today, empty.lastSevenDays, empty.allTime]).toEqual([
      { amount: 0, count: 0 },
      { amount: 0, count: 0 },
      { amount: 0, count: 0 },
    ]);
    expect(rupees(empty.today.amount)).toBe("₹0.00");
  });
});

describe("amounts", () => {
  it.each([
    [1234.5, "₹1234.50", "₹1235"],
    [12.5, "₹12.50", "₹13"],
    [0.4, "₹0.40", "₹0"],
    [0, "₹0.00", "₹0"],
  ])("%d reads %s and %s", (amount, twoDecimals, whole) => {
    expect(rupees(amount)).toBe(twoDecimals);
    expect(wholeRupees(amount)).toBe(whole);
  });
});
