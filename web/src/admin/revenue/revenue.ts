// The figures of the revenue view, from the central service's orders and one
// reference time. Paid and refunded orders both count, and a refund adds its
// cost like a payment.
import type { CentralOrder } from "../../records";
import { parseServiceDate } from "../serviceDate";

/** One day; day edges are local midnight plus or minus whole days of this length. */
export const DAY_MS = 86_400_000;

/** The most transactions listed. */
export const TRANSACTION_ROWS = 150;

export interface Tally {
  amount: number;
  count: number;
}

export interface WeekDay extends Tally {
  /** Start of the day, inclusive; it ends one day later, exclusive. */
  start: number;
  isToday: boolean;
}

export interface Transaction {
  order: CentralOrder;
  /** Milliseconds since the Unix epoch; 0 when the order has no readable time. */
  time: number;
}

export interface RevenueFigures {
  /** Amount of today's orders; count of all of them, with or without a cost. */
  today: Tally;
  /** Amount and count of the costed orders from six days before today's midnight. */
  lastSevenDays: Tally;
  allTime: Tally;
  /** Monday to Sunday of the reference time's week. */
  week: WeekDay[];
  /** Every counted order. */
  countedTotal: number;
  /** The newest counted orders first, those without a time last, at most TRANSACTION_ROWS. */
  transactions: Transaction[];
}

export function isCounted(order: CentralOrder): boolean {
  return order.pay_status === "paid" || order.pay_status === "refunded";
}

/** The order's creation time, or 0 when it is absent or not a strict ISO 8601 text. */
export function orderTime(order: CentralOrder): number {
  const text = order.created_at;
  if (typeof text !== "string" || text === "") return 0;
  return parseServiceDate(text) ?? 0;
}

/** The local midnight that begins the day of `now`. */
export function localMidnight(now: number): number {
  const date = new Date(now);
  date.setHours(0, 0, 0, 0);
  return date.getTime();
}

function tally(orders: readonly Transaction[], countAll = false): Tally {
  let amount = 0;
  let costed = 0;
  for (const { order } of orders) {
    if (order.cost === null || order.cost === undefined) continue;
    amount += order.cost;
    costed += 1;
  }
  return { amount, count: countAll ? orders.length : costed };
}

export function revenueFigures(orders: readonly CentralOrder[], now: number): RevenueFigures {
  const counted = orders.filter(isCounted).map((order) => ({ order, time: orderTime(order) }));
  const midnight = localMidnight(now);
  const since = (start: number) => counted.filter((t) => t.time >= start);

  const daysSinceMonday = (new Date(now).getDay() + 6) % 7;
  const monday = midnight - daysSinceMonday * DAY_MS;
  const week = Array.from({ length: 7 }, (_, i) => {
    const start = monday + i * DAY_MS;
    const inDay = counted.filter((t) => t.time >= start && t.time < start + DAY_MS);
    return { start, isToday: start === midnight, ...tally(inDay) };
  });

  // Stable sort: equal times keep the order received; no time sorts last.
  const newestFirst = [...counted].sort((a, b) => {
    if (a.time === 0 || b.time === 0) return Number(a.time === 0) - Number(b.time === 0);
    return b.time - a.time;
  });

  return {
    today: tally(since(midnight), true),
    lastSevenDays: tally(since(midnight - 6 * DAY_MS)),
    allTime: tally(counted),
    week,
    countedTotal: counted.length,
    transactions: newestFirst.slice(0, TRANSACTION_ROWS),
  };
}

/** "₹" and the amount to the nearest whole number, a half going up. */
export function wholeRupees(amount: number): string {
  return `₹${Math.round(amount)}`;
}
