import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { Profiler } from "react";
import { describe, expect, it, vi } from "vitest";
import type { CentralOrder, OrderRecord } from "../records";
import {
  centralOrder,
  cssColor,
  expectNoUnhandledRejections,
  fakeClockInEachTest,
  flush,
  localOrders,
  localWindow,
  logLine,
  order,
  orderFile,
  tick,
} from "../test/adminFixtures";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { tokens } from "../theme";
import { JobsQueueView } from "./JobsQueueView";

fakeClockInEachTest();
expectNoUnhandledRejections();

const GREY = cssColor("#9CA3AF");
const RED = cssColor("#ff4d4d");

async function show(bridge: FakeBridge) {
  const notify = vi.fn();
  const renders = vi.fn();
  const view = render(
    <Profiler id="jobs" onRender={renders}>
      <JobsQueueView notify={notify} />
    </Profiler>,
  );
  await flush();
  return { notify, bridge, renders, ...view };
}

const panel = (title: RegExp) => screen.getByRole("region", { name: title });
const localPanel = () => panel(/^Print Pipeline \(\d+\)$/);
const serverPanel = () => panel(/^Server Orders \(\d+\)$/);
const refresh = (p: HTMLElement) => within(p).getByRole("button", { name: "Refresh" }) as HTMLButtonElement;

interface Row {
  id: string;
  chip: string;
  chipColour: string;
  chipBorder: string;
  amount: string | null;
  detail: string;
  time: string;
}

// Rows are 60 px high and 8 px apart; 420 px of them show, and 5 more are
// drawn beyond each edge.
const PITCH = 68;
const WINDOW = { limit: 27 };

/** Scrolls a panel's list to `row` at its top. */
async function scrollTo(p: HTMLElement, row: number) {
  fireEvent.scroll(within(p).getByRole("list"), { target: { scrollTop: row * PITCH } });
  await flush();
}

/** The rows in the page (drawn), as their identifiers; "" for a pending row. */
const drawnRows = (p: HTMLElement) => [...p.querySelectorAll<HTMLElement>('[role="listitem"]')];
const drawnIds = (p: HTMLElement) =>
  drawnRows(p).map((row) => row.firstElementChild?.firstElementChild?.textContent ?? "");

function rows(p: HTMLElement): Row[] {
  return within(p)
    .queryAllByRole("listitem")
    .map((row) => {
      const [top, bottom] = [...row.children] as HTMLElement[];
      const [id, right] = [...top.children] as HTMLElement[];
      const [chip, amount] = [...right.children] as HTMLElement[];
      const [detail, time] = [...bottom.children] as HTMLElement[];
      const style = getComputedStyle(chip);
      return {
        id: id.textContent ?? "",
        chip: chip.textContent ?? "",
        chipColour: style.color,
        chipBorder: style.borderStyle === "none" ? "none" : style.borderColor,
        amount: amount ? amount.textContent : null,
        detail: detail.textContent ?? "",
        time: time.textContent ?? "",
      };
    });
}

const at = Date.parse("2025-03-04T05:06:07Z");
const local = (s: string) => new Date(s).toLocaleString();

describe("creation", () => {
  it("fetches both lists once and listens; shows loading, then the failure of the server list", async () => {
    const bridge = installFakeBridge().respond("local_orders", localOrders([])).hold("central_orders");
    const { notify } = await show(bridge);
    expect(bridge.argsOf("local_orders")).toEqual([{ offset: 0, ...WINDOW }]);
    expect(bridge.count("central_orders")).toBe(1);
    expect(bridge.subscribed("agent-log")).toBe(1);
    expect(within(localPanel()).getByText("No orders in the local pipeline.")).toBeTruthy();
    expect(within(serverPanel()).getByText("Loading…")).toBeTruthy();
    expect(refresh(serverPanel()).disabled).toBe(true);
    expect(within(serverPanel()).getByRole("progressbar")).toBeTruthy();
    expect(refresh(localPanel()).disabled).toBe(false);

    await act(async () => bridge.settle("central_orders", { err: "Failed to contact server: <b>x</b>" }));
    await flush();
    expect(within(serverPanel()).getByText("No orders returned by central.")).toBeTruthy();
    expect(refresh(serverPanel()).disabled).toBe(false);
    expect(notify).toHaveBeenCalledExactlyOnceWith(false, "Failed to contact server: <b>x</b>");
  });
});

describe("local rows", () => {
  it.each<[string, Partial<OrderRecord>, Omit<Row, "id" | "chipBorder" | "amount">]>([
    [
      "completed with a printer",
      {
        status: "completed",
        files: [orderFile(true, 0), orderFile(false, 1), orderFile(true, 2)],
        last_printer: "HP-1",
      },
      {
        chip: "COMPLETED",
        chipColour: cssColor(tokens.green),
        detail: "2/3 files · HP-1",
        time: local("2025-03-04T05:06:07Z"),
      },
    ],
    [
      "failed with a reason",
      { status: "failed", files: [orderFile(false)], last_printer: "HP-1", fail_reason: "<b>x</b>" },
      { chip: "FAILED", chipColour: RED, detail: "0/1 files · HP-1 · <b>x</b>", time: local("2025-03-04T05:06:07Z") },
    ],
    [
      "cancelled, no files",
      { status: "cancelled", last_printer: "" },
      { chip: "CANCELLED", chipColour: RED, detail: "0/0 files", time: local("2025-03-04T05:06:07Z") },
    ],
    [
      "printing",
      { status: "printing" },
      { chip: "PRINTING", chipColour: cssColor("#ffb020"), detail: "0/0 files", time: local("2025-03-04T05:06:07Z") },
    ],
    [
      "accepted",
      { status: "accepted", fail_reason: "" },
      { chip: "ACCEPTED", chipColour: cssColor(tokens.teal), detail: "0/0 files", time: local("2025-03-04T05:06:07Z") },
    ],
    [
      "queued, no time",
      { status: "queued", created_at: 0 },
      { chip: "QUEUED", chipColour: cssColor(tokens.teal), detail: "0/0 files", time: "" },
    ],
    [
      "an unknown status",
      { status: "queue" },
      { chip: "QUEUE", chipColour: GREY, detail: "0/0 files", time: local("2025-03-04T05:06:07Z") },
    ],
    [
      "a status of another case",
      { status: "Completed" },
      { chip: "COMPLETED", chipColour: GREY, detail: "0/0 files", time: local("2025-03-04T05:06:07Z") },
    ],
    [
      "a status named like an object key",
      { status: "constructor" },
      { chip: "CONSTRUCTOR", chipColour: GREY, detail: "0/0 files", time: local("2025-03-04T05:06:07Z") },
    ],
  ])("%s", async (_, over, expected) => {
    const bridge = installFakeBridge()
      .respond("local_orders", localOrders([order({ created_at: at, ...over })]))
      .answer("central_orders", []);
    await show(bridge);
    expect(rows(localPanel())).toEqual([{ id: "ord-1", chipBorder: "none", amount: null, ...expected }]);
    expect(within(localPanel()).getByRole("heading").textContent).toBe("Print Pipeline (1)");
    expect(localPanel().querySelector("b")).toBeNull();
  });

  it("keeps the program's order and shows every entry as the list is scrolled", async () => {
    const orders = Array.from({ length: 30 }, (_, i) => order({ order_id: `ord-${30 - i}` }));
    await show(installFakeBridge().respond("local_orders", localOrders(orders)).answer("central_orders", []));
    const seen = new Set<string>();
    for (let top = 0; top < 30; top += 5) {
      await scrollTo(localPanel(), top);
      drawnIds(localPanel()).forEach((id) => seen.add(id));
    }
    expect([...seen].sort()).toEqual(orders.map((o) => o.order_id).sort());
    await scrollTo(localPanel(), 0);
    expect(drawnIds(localPanel())).toEqual(orders.slice(0, 12).map((o) => o.order_id));
    expect(within(localPanel()).getByRole("heading").textContent).toBe("Print Pipeline (30)");
  });
});

describe("server rows", () => {
  it.each<[string, Partial<CentralOrder>, Partial<Row>]>([
    [
      "a cost with one decimal",
      { cost: 12.5, job_status: "completed" },
      { amount: "₹12.50", chip: "COMPLETED", chipColour: cssColor(tokens.green) },
    ],
    ["a cost of 0", { cost: 0 }, { amount: "₹0.00" }],
    ["a large cost, no grouping", { cost: 1234567.891 }, { amount: "₹1234567.89" }],
    ["no cost", { cost: null }, { amount: null }],
    ["no name", { name: null }, { detail: "—" }],
    ["an empty name, paid", { name: "", pay_status: "paid" }, { detail: "— · paid" }],
    ["a name, paid", { name: "Asha <i>K</i>", pay_status: "paid" }, { detail: "Asha <i>K</i> · paid" }],
    ["a name, refunded", { name: "Asha", pay_status: "refunded" }, { detail: "Asha" }],
    ["an unreadable time", { created_at: "yesterday-ish" }, { time: "" }],
    ["a time with an offset", { created_at: "2025-03-04T10:36:07+05:30" }, { time: local("2025-03-04T05:06:07Z") }],
    // Forms some script engines read and others refuse show no time in any.
    ["a time with a space", { created_at: "2025-03-04 05:06:07" }, { time: "" }],
    ["a time in words", { created_at: "March 4, 2025" }, { time: "" }],
    ["no time", { created_at: null }, { time: "" }],
    ["waiting", { job_status: "waiting" }, { chip: "WAITING", chipColour: GREY, chipBorder: cssColor("#9CA3AF66") }],
    [
      "printing",
      { job_status: "printing" },
      { chip: "PRINTING", chipColour: cssColor("#ffb020"), chipBorder: cssColor("#ffb02066") },
    ],
  ])("%s", async (_, over, expected) => {
    const bridge = installFakeBridge()
      .respond("local_orders", localOrders([]))
      .answer("central_orders", [centralOrder(over)]);
    await show(bridge);
    const [row] = rows(serverPanel());
    expect(row).toMatchObject({ id: "c-1", time: local("2025-03-04T05:06:07Z"), ...expected });
    expect(row.chipBorder).not.toBe("none");
    expect(serverPanel().querySelector("i")).toBeNull();
  });
});

describe("the rows drawn", () => {
  const many = (n: number) => Array.from({ length: n }, (_, i) => order({ order_id: `ord-${i}`, created_at: at + i }));

  it("draws only the local rows that show, fetches the part scrolled to, and shows pending rows until it comes", async () => {
    const orders = many(100_000);
    const bridge = installFakeBridge().respond("local_orders", localOrders(orders)).answer("central_orders", []);
    await show(bridge);
    expect(within(localPanel()).getByRole("heading").textContent).toBe("Print Pipeline (100000)");
    expect(drawnIds(localPanel())).toEqual(orders.slice(0, 12).map((o) => o.order_id));
    expect(bridge.argsOf("local_orders")).toEqual([{ offset: 0, ...WINDOW }]);

    // Within the part fetched: nothing more is asked for.
    await scrollTo(localPanel(), 8);
    expect(drawnIds(localPanel())).toEqual(orders.slice(3, 20).map((o) => o.order_id));
    expect(bridge.count("local_orders")).toBe(1);

    bridge.hold("local_orders");
    await scrollTo(localPanel(), 50_000);
    expect(bridge.argsOf("local_orders")[1]).toEqual({ offset: 49_990, ...WINDOW });
    const drawn = drawnRows(localPanel());
    expect(drawn).toHaveLength(17);
    expect(drawn.every((row) => row.getAttribute("aria-busy") === "true")).toBe(true);

    await act(async () => bridge.settle("local_orders", { ok: localWindow(orders, 49_990, 27) }));
    await flush();
    expect(drawnIds(localPanel())).toEqual(orders.slice(49_995, 50_012).map((o) => o.order_id));
    expect(rows(localPanel())[0].time).toBe(local(new Date(at + 49_995).toISOString()));
  });

  it("draws only the server rows that show, and the others as the list is scrolled", async () => {
    const orders = Array.from({ length: 5000 }, (_, i) => centralOrder({ order_id: `c-${i}` }));
    const bridge = installFakeBridge().respond("local_orders", localOrders([])).answer("central_orders", orders);
    await show(bridge);
    expect(within(serverPanel()).getByRole("heading").textContent).toBe("Server Orders (5000)");
    expect(drawnIds(serverPanel())).toEqual(orders.slice(0, 12).map((o) => o.order_id));
    await scrollTo(serverPanel(), 4990);
    expect(drawnIds(serverPanel())).toEqual(orders.slice(4985).map((o) => o.order_id));
    expect(bridge.count("central_orders")).toBe(1);
  });

  it("draws nothing anew for a log line that changed nothing, and the rows that changed for one that did", async () => {
    const orders = many(1000);
    const bridge = installFakeBridge().respond("local_orders", localOrders(orders)).answer("central_orders", []);
    const { renders } = await show(bridge);
    const before = renders.mock.calls.length;
    for (let i = 0; i < 5; i++) {
      act(() => void bridge.emit("agent-log", logLine("info", `line ${i}`)));
      await flush();
    }
    expect(bridge.count("local_orders")).toBe(6);
    expect(renders.mock.calls.length).toBe(before);

    orders[3] = { ...orders[3], status: "printing", last_printer: "HP-1" };
    act(() => void bridge.emit("agent-log", logLine("info", "printing")));
    await flush();
    expect(renders.mock.calls.length).toBeGreaterThan(before);
    expect(rows(localPanel())[3]).toMatchObject({ id: "ord-3", chip: "PRINTING", detail: "0/0 files · HP-1" });
  });
});

describe("fetching", () => {
  it("fetches the local list once per agent log line that comes after the last answer, never the server list", async () => {
    const bridge = installFakeBridge().respond("local_orders", localOrders([])).answer("central_orders", []);
    await show(bridge);
    for (let i = 0; i < 10; i++) {
      act(() => void bridge.emit("agent-log", logLine("info", `line ${i}`)));
      await flush();
    }
    expect(bridge.count("local_orders")).toBe(11);
    expect(bridge.count("central_orders")).toBe(1);
  });

  it("has one local fetch at a time: lines and refreshes meanwhile give one more after it", async () => {
    const bridge = installFakeBridge().hold("local_orders").answer("central_orders", []);
    await show(bridge);
    for (let i = 0; i < 10; i++) act(() => void bridge.emit("agent-log", logLine("info", `line ${i}`)));
    fireEvent.click(refresh(localPanel()));
    await flush();
    expect(bridge.count("local_orders")).toBe(1);

    await act(async () => bridge.settle("local_orders", { ok: localWindow([order({ order_id: "a" })]) }));
    await flush();
    expect(bridge.count("local_orders")).toBe(2);
    expect(bridge.openCalls("local_orders")).toBe(1);
    await act(async () => bridge.settle("local_orders", { ok: localWindow([order({ order_id: "b" })]) }));
    await flush();
    expect(bridge.count("local_orders")).toBe(2);
    expect(drawnIds(localPanel())).toEqual(["b"]);

    // A failed fetch ends its turn too.
    act(() => void bridge.emit("agent-log", logLine("info", "again")));
    act(() => void bridge.emit("agent-log", logLine("info", "and again")));
    await act(async () => bridge.settle("local_orders", { err: "orders file unreadable" }));
    await flush();
    expect(bridge.count("local_orders")).toBe(4);
  });

  it("shows a failed fetch in a failure toast and keeps the list", async () => {
    const bridge = installFakeBridge()
      .respond("local_orders", localOrders([order()]))
      .answer("central_orders", [centralOrder()]);
    const { notify } = await show(bridge);
    bridge.fail("local_orders", "orders <b>unreadable</b>").fail("central_orders", "Not authenticated");
    fireEvent.click(refresh(localPanel()));
    fireEvent.click(refresh(serverPanel()));
    await flush();
    expect(notify.mock.calls).toEqual([
      [false, "orders <b>unreadable</b>"],
      [false, "Not authenticated"],
    ]);
    expect(rows(localPanel())).toHaveLength(1);
    expect(rows(serverPanel())).toHaveLength(1);
  });

  it("lets the answer that arrives last win", async () => {
    const bridge = installFakeBridge().hold("local_orders").answer("central_orders", []);
    await show(bridge);
    fireEvent.click(refresh(localPanel()));
    await act(async () =>
      bridge.settle("local_orders", { ok: localWindow([order({ order_id: "a" }), order({ order_id: "b" })]) }),
    );
    await act(async () => bridge.settle("local_orders", { ok: localWindow([order({ order_id: "c" })]) }));
    await flush();
    expect(rows(localPanel()).map((r) => r.id)).toEqual(["c"]);
  });

  it("stops listening when it goes; a late answer changes nothing, a late failure is still told", async () => {
    const bridge = installFakeBridge().hold("local_orders").hold("central_orders");
    const { notify, unmount } = await show(bridge);
    act(() => void bridge.emit("agent-log", logLine("info", "before")));
    unmount();
    await flush();
    expect(bridge.subscribed("agent-log")).toBe(0);
    expect(bridge.emit("agent-log", logLine("info", "after"))).toBe(false);
    await act(async () => bridge.settle("local_orders", { ok: localWindow([order()]) }));
    await act(async () => bridge.settle("central_orders", { err: "Server error (500 Internal Server Error)" }));
    await flush();
    expect(notify).toHaveBeenCalledExactlyOnceWith(false, "Server error (500 Internal Server Error)");
    await tick(60_000);
    expect(bridge.count("local_orders")).toBe(1);
    expect(bridge.count("central_orders")).toBe(1);
  });
});
