import { describe, expect, it } from "vitest";
import { LOW_PAPER_THRESHOLD, printerIssues, type IssueSource } from "./printerIssues";

function printer(
  reasons: string | readonly string[] | null,
  pageCount: number | null = 500,
  state: string | null = "idle",
  accepting: boolean | null = true,
): IssueSource {
  return {
    state: { printer_state: state, printer_state_reasons: reasons, printer_accepting_jobs: accepting },
    config: { page_count: pageCount },
  };
}

const chips = (source: IssueSource) => printerIssues(source).map((i) => i.type);

describe("printerIssues", () => {
  it.each([
    // The reasons: one text, a list, or neither.
    ["one reason", printer("media-jam"), ["PAPER JAM"]],
    ["joined reasons in one text", printer("cover-open,toner-low"), ["COVER OPEN", "TONER LOW"]],
    ["a list of reasons", printer(["door-open", "marker-supply-low-warning"]), ["COVER OPEN", "TONER LOW"]],
    ["no reasons stored", printer("none"), []],
    ["reasons absent", printer(null), []],
    ["an empty list", printer([]), []],
    ["letter case ignored", printer("Toner-Low"), ["TONER LOW"]],
    ["every out-of-paper word", printer(["media-needed", "out-of-paper-error"]), ["OUT OF PAPER"]],
    ["one reason raising two issues, patterns in order", printer("jam-cover-open"), ["PAPER JAM", "COVER OPEN"]],
    // Deduplication by chip text, then the severity order.
    [
      "raised twice, shown once; sorted by severity",
      printer("media-jam,media-empty", 0, "stopped", false),
      ["PAPER JAM", "OUT OF PAPER", "NOT ACCEPTING JOBS", "OFFLINE"],
    ],
    ["low paper from the page count", printer("none", 9), ["LOW PAPER"]],
    ["the threshold itself is enough paper", printer("none", LOW_PAPER_THRESHOLD), []],
    ["no pages left", printer("none", 0), ["OUT OF PAPER"]],
    ["no page count", printer("none", null), []],
    ["equal severity keeps the order raised", printer("marker-low", 3), ["TONER LOW", "LOW PAPER"]],
    // The state and the accepting flag.
    ["printing is not offline", printer("none", 500, "printing"), []],
    ["processing is not offline", printer("none", 500, "processing"), []],
    ["unknown is offline", printer("none", 500, "unknown"), ["OFFLINE"]],
    ["an empty state says nothing", printer("none", 500, ""), []],
    ["no state says nothing", printer("none", 500, null), []],
    ["not accepting", printer("none", 500, "idle", false), ["NOT ACCEPTING JOBS"]],
    ["accepting unknown says nothing", printer("none", 500, "idle", null), []],
  ])("%s", (_, source, expected) => {
    expect(chips(source)).toEqual(expected);
  });

  it("takes a bare object without state or config", () => {
    expect(printerIssues({})).toEqual([]);
  });

  it("gives the table's entries with their colours and severities", () => {
    expect(printerIssues(printer("media-jam", 5, "stopped"))).toEqual([
      { type: "PAPER JAM", severity: 0, color: "#ff4d4d" },
      { type: "LOW PAPER", severity: 3, color: "#ffb020" },
      { type: "OFFLINE", severity: 5, color: "#9CA3AF" },
    ]);
  });
});
