import { describe, expect, it } from "vitest";
import { parseServiceDate } from "./serviceDate";

describe("parseServiceDate", () => {
  it("runs in the test zone, +05:30", () => {
    expect(new Date(0).getTimezoneOffset()).toBe(-330);
  });

  it.each([
    ["2025-03-04T05:06:07Z", Date.UTC(2025, 2, 4, 5, 6, 7)],
    ["2025-03-04T05:06:07.250Z", Date.UTC(2025, 2, 4, 5, 6, 7, 250)],
    ["2025-03-04T05:06:07.1234567Z", Date.UTC(2025, 2, 4, 5, 6, 7, 123)],
    ["2025-03-04T05:06:07.5Z", Date.UTC(2025, 2, 4, 5, 6, 7, 500)],
    ["2025-03-04T05:06Z", Date.UTC(2025, 2, 4, 5, 6)],
    ["2025-03-04T05:06:07+05:30", Date.UTC(2025, 2, 3, 23, 36, 7)],
    ["2025-03-04T05:06:07-10:00", Date.UTC(2025, 2, 4, 15, 6, 7)],
    ["2025-03-04T05:06:07+00:00", Date.UTC(2025, 2, 4, 5, 6, 7)],
    // Without an offset a date-time is local time; a bare date is UTC midnight.
    ["2025-03-04T05:06:07", Date.UTC(2025, 2, 3, 23, 36, 7)],
    ["2025-03-04", Date.UTC(2025, 2, 4)],
    ["2024-02-29T00:00:00Z", Date.UTC(2024, 1, 29)],
    ["2025-03-04T24:00:00Z", Date.UTC(2025, 2, 5)],
  ])("reads %s", (text, expected) => {
    expect(parseServiceDate(text)).toBe(expected);
  });

  it("keeps years below 100 as written", () => {
    const utc = new Date(parseServiceDate("0099-01-01T00:00:00Z")!);
    expect([utc.getUTCFullYear(), utc.getUTCMonth(), utc.getUTCDate()]).toEqual([99, 0, 1]);
    const local = new Date(parseServiceDate("0099-01-01T10:00:00")!);
    expect([local.getFullYear(), local.getHours()]).toEqual([99, 10]);
  });

  it.each([
    "",
    "2025-03-04 05:06:07",
    "2025-03-04T05:06:07 +05:30",
    "2025-3-4",
    "2025-03-04T5:06:07Z",
    "2025-03-04T05:06:07z",
    "2025-03-04t05:06:07Z",
    "2025-03-04T05:06:07+0530",
    "2025-03-04T05:06:07.Z",
    "2025-03-04T05Z",
    "2025-02-29T00:00:00Z",
    "2025-04-31",
    "2025-13-01",
    "2025-00-10",
    "2025-03-04T24:00:01Z",
    "2025-03-04T23:60:00Z",
    "2025-03-04T23:59:60Z",
    "2025-03-04T05:06:07+24:00",
    "Tue, 04 Mar 2025 05:06:07 GMT",
    "March 4, 2025",
    "1741064767000",
    "2025-03-04T05:06:07Z trailing",
    "２０２５-03-04",
  ])("refuses %j", (text) => {
    expect(parseServiceDate(text)).toBeNull();
  });
});
