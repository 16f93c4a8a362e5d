// Records and helpers for the admin shell's tests.
import { createElement, type ComponentType } from "react";
import { ThemeProvider } from "@mui/material/styles";
import { act, render } from "@testing-library/react";
import { afterEach, beforeEach, expect, vi, type Mock } from "vitest";
import type { Notify } from "../admin/common";
import type {
  AgentLogEntry,
  AgentUiState,
  CentralOrder,
  LocalOrdersWindow,
  OrderFile,
  OrderRecord,
  ServerSettings,
} from "../records";
import type { Responder } from "./fakeBridge";
import { darkTheme } from "../theme";

export function agentState(over: Partial<AgentUiState> = {}): AgentUiState {
  return {
    running: true,
    paused: false,
    scope: "loc-7",
    synced: true,
    last_synced: Date.parse("2025-03-04T05:06:07Z"),
    printers_total: 5,
    operational_printers: 3,
    queued_orders: 4,
    active_orders: 2,
    completed_jobs: 17,
    ...over,
  };
}

export const configured: ServerSettings = {
  configured: true,
  relay_url: "http://relay.test:8003",
  central_url: "http://central.test:8000",
  central_secret: "s3cret",
  machine_key: "key-1",
};

export const unconfigured: ServerSettings = {
  configured: false,
  relay_url: "http://localhost:8003",
  central_url: "http://localhost:8000",
  central_secret: "",
  machine_key: "",
};

export function orderFile(done: boolean, index = 0): OrderFile {
  return {
    file_index: index,
    tmp_file_id: null,
    file_id: `f${index}`,
    key: null,
    name: `f${index}.pdf`,
    type: "application/pdf",
    page_count: 1,
    done,
  };
}

export function order(over: Partial<OrderRecord> = {}): OrderRecord {
  return {
    order_id: "ord-1",
    location_id: "loc-7",
    pay_status: "paid",
    configuration: {},
    files: [],
    status: "queued",
    claimed_at: null,
    accepted_at: null,
    started_at: null,
    finished_at: null,
    job_refs: [],
    fail_reason: null,
    reported_status: null,
    needs_report: null,
    last_printer: null,
    last_printer_up_time: null,
    created_at: Date.parse("2025-03-04T05:06:07Z"),
    updated_at: Date.parse("2025-03-04T05:06:07Z"),
    ...over,
  };
}

/** The part of `orders` local_orders answers when asked for offset and limit. */
export function localWindow(orders: OrderRecord[], offset = 0, limit = orders.length): LocalOrdersWindow {
  return { total: orders.length, offset, orders: orders.slice(offset, offset + limit) };
}

/** The program's local_orders over `orders`: the whole list, or the part asked for. */
export function localOrders(orders: OrderRecord[]): Responder {
  return ({ offset, limit }) => {
    if (offset == null && limit == null) return { ok: orders };
    return { ok: localWindow(orders, Number(offset ?? 0), limit == null ? orders.length : Number(limit)) };
  };
}

export function centralOrder(over: Partial<CentralOrder> = {}): CentralOrder {
  return {
    order_id: "c-1",
    location_id: "loc-7",
    job_status: "waiting",
    pay_status: "unpaid",
    cost: null,
    name: null,
    mobile: null,
    created_at: "2025-03-04T05:06:07Z",
    ...over,
  };
}

export function logLine(level: string, message: string, time = "2025-03-04T14:05:03Z"): AgentLogEntry {
  return { time, level, message };
}

/** Draws a view of the admin shell in the shell's theme; returns the toast it was given. */
export function renderView(View: ComponentType<{ notify: Notify }>): Mock<Notify> {
  const notify = vi.fn<Notify>();
  render(createElement(ThemeProvider, { theme: darkTheme }, createElement(View, { notify })));
  return notify;
}

/** Lets the fake program's answers and React's updates run (timers stay where they are). */
export async function flush(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
}

/** Moves the fake clock on and lets what it started settle. */
export async function tick(ms: number): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
  await flush();
}

/** Fake timers for every test of the calling file (a set-up, not a React hook). */
export function fakeClockInEachTest(): void {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });
}

/** A CSS colour in the form computed styles report it. */
export function cssColor(value: string): string {
  const probe = document.createElement("div");
  probe.style.color = value;
  return probe.style.color;
}

// Node's own, taken before any test fakes the timers.
const node = globalThis as unknown as {
  setImmediate: (run: () => void) => void;
  process: {
    on(event: "unhandledRejection", listener: (reason: unknown) => void): void;
    off(event: "unhandledRejection", listener: (reason: unknown) => void): void;
  };
};
const realImmediate = node.setImmediate;

/**
 * Fails a test that leaves a rejected promise unhandled (what the window's
 * crash overlay would show).
 */
export function expectNoUnhandledRejections(): void {
  let seen: unknown[] = [];
  const record = (reason: unknown) => seen.push(reason);
  beforeEach(() => {
    seen = [];
    node.process.on("unhandledRejection", record);
  });
  afterEach(async () => {
    await new Promise<void>((done) => realImmediate(done));
    node.process.off("unhandledRejection", record);
    expect(seen).toEqual([]);
  });
}
