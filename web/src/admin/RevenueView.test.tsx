import { act, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { CentralOrder } from "../records";
import { renderView } from "../test/adminFixtures";
import { installFakeBridge } from "../test/fakeBridge";
import { RevenueView } from "./RevenueView";
import { parseServiceDate } from "./serviceDate";

// Wednesday 5 March 2025, 15:00 in the test zone (+05:30).
const NOW = parseServiceDate("2025-03-05T15:00:00+05:30")!;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(NOW);
});
afterEach(() => vi.useRealTimers());

function order(fields: Partial<CentralOrder>): CentralOrder {
  return {
    order_id: "o",
    location_id: "loc-7",
    job_status: "completed",
    pay_status: "paid",
    cost: 10,
    name: null,
    mobile: null,
    created_at: null,
    ...fields,
  };
}

const ORDERS = [
  order({ order_id: "o1", name: "Asha", cost: 120, created_at: "2025-03-05T09:15:00+05:30" }),
  order({ order_id: "o2", name: "", pay_status: "refunded", cost: 30, created_at: "2025-03-04T23:59:59.999+05:30" }),
  order({ order_id: "o3", name: "No cost", cost: null, job_status: "printing", created_at: "2025-03-05T01:00:00Z" }),
  order({ order_id: "o4", name: "Unpaid", pay_status: "unpaid", cost: 999, created_at: "2025-03-05T01:00:00Z" }),
  order({ order_id: "o5", name: "<b>Old</b>", cost: 5.5, created_at: "2025-01-10" }),
  order({ order_id: "o6", name: "Undated", cost: 1, created_at: "10/03/2025" }),
];

const renderRevenue = () => renderView(RevenueView);

const summary = (caption: string) => screen.getByRole("region", { name: caption }).textContent;
const rows = () => screen.queryAllByTestId("transaction");
const refreshButton = () => screen.getByRole("button", { name: "Refresh" }) as HTMLButtonElement;

describe("RevenueView", () => {
  it("shows the three cards, the week and the transactions of the paid and refunded orders", async () => {
    installFakeBridge().answer("central_orders", ORDERS);
    renderRevenue();
    await screen.findByText("Transactions (5)");

    expect(summary("TODAY")).toBe("TODAY₹120.002 orders collected");
    expect(summary("LAST 7 DAYS")).toBe("LAST 7 DAYS₹150.002 orders collected");
    expect(summary("ALL TIME")).toBe("ALL TIME₹156.504 orders collected");

    const days = screen.getAllByTestId("week-day");
    const monday = parseServiceDate("2025-03-03T00:00:00+05:30")!;
    expect(days[0].textContent).toBe(
      `${new Date(monday).toLocaleDateString(undefined, { weekday: "short" }).toUpperCase()}₹00 orders`,
    );
    expect(days.map((d) => d.textContent!.replace(/^[^₹]*/, ""))).toEqual([
      "₹00 orders",
      "₹301 orders",
      "₹1201 orders",
      "₹00 orders",
      "₹00 orders",
      "₹00 orders",
      "₹00 orders",
    ]);
    expect(days.map((d) => d.getAttribute("aria-current"))).toEqual([null, null, "date", null, null, null, null]);

    const listed = rows();
    expect(listed.map((r) => within(r).getAllByText(/.+/)[0].textContent)).toEqual([
      "Asha",
      "No cost",
      "o2",
      "<b>Old</b>",
      "Undated",
    ]);
    expect(within(listed[1]).getByText("PRINTING")).toBeTruthy();
    expect(within(listed[1]).getByText("—")).toBeTruthy();
    expect(within(listed[0]).getByText("₹120.00")).toBeTruthy();
    expect(
      within(listed[0]).getByText(new Date(parseServiceDate("2025-03-05T09:15:00+05:30")!).toLocaleString()),
    ).toBeTruthy();
    // No readable time: the row shows none.
    expect(listed[4].textContent).toBe("Undatedo6COMPLETED₹1.00");
    expect(document.querySelector("b")).toBeNull();
  });

  it("before any answer and after a failure: zeros, the empty line and the error toast", async () => {
    const bridge = installFakeBridge().hold("central_orders");
    const notify = renderRevenue();
    expect(screen.getByText("No paid transactions yet.")).toBeTruthy();
    expect(summary("TODAY")).toBe("TODAY₹0.000 orders collected");
    expect(refreshButton().disabled).toBe(true);

    await act(async () => bridge.settle("central_orders", { err: "Not authenticated" }));
    expect(notify.mock.calls).toEqual([[false, "Not authenticated"]]);
    expect(refreshButton().disabled).toBe(false);
    expect(screen.getByText("Transactions (0)")).toBeTruthy();
  });

  it("Refresh fetches again and keeps the figures of a failed fetch", async () => {
    const bridge = installFakeBridge().answer("central_orders", ORDERS);
    const notify = renderRevenue();
    await screen.findByText("Transactions (5)");
    bridge.hold("central_orders");
    fireEvent.click(refreshButton());
    expect(refreshButton().disabled).toBe(true);
    await act(async () => bridge.settle("central_orders", { err: "Failed to contact server: timed out" }));
    expect(notify).toHaveBeenLastCalledWith(false, "Failed to contact server: timed out");
    expect(screen.getByText("Transactions (5)")).toBeTruthy();
    expect(bridge.count("central_orders")).toBe(2);
  });

  it("reckons from the midnight of the visit, also after midnight has passed and a refresh", async () => {
    const bridge = installFakeBridge().answer("central_orders", ORDERS);
    renderRevenue();
    await screen.findByText("Transactions (5)");
    vi.setSystemTime(parseServiceDate("2025-03-06T09:00:00+05:30")!);
    bridge.answer("central_orders", [
      ...ORDERS,
      order({ order_id: "o7", cost: 40, created_at: "2025-03-06T08:00:00+05:30" }),
    ]);
    await act(async () => fireEvent.click(refreshButton()));
    await screen.findByText("Transactions (6)");
    // Thursday's order still counts as today: there is no upper bound.
    expect(summary("TODAY")).toBe("TODAY₹160.003 orders collected");
    expect(screen.getAllByTestId("week-day").map((d) => d.getAttribute("aria-current"))[2]).toBe("date");
  });

  it("lists the 150 newest of more counted orders and counts them all", async () => {
    const many = Array.from({ length: 200 }, (_, i) =>
      order({ order_id: `m${i}`, created_at: new Date(Date.UTC(2025, 0, 1, 0, i)).toISOString() }),
    );
    installFakeBridge().answer("central_orders", many);
    renderRevenue();
    await screen.findByText("Transactions (200)");
    expect(rows()).toHaveLength(150);
    expect(within(rows()[0]).getAllByText("m199")).toHaveLength(2);
  });
});
