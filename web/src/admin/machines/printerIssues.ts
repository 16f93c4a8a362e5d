// What is wrong with a printer, as the chips on its card: from the stored
// state reasons, the page count, the state and the accepting flag.
import { tokens } from "../../theme/tokens";

export interface IssueType {
  /** The chip text. */
  type: string;
  /** Lower sorts first. */
  severity: number;
  color: string;
}

export const ISSUE_TYPES = {
  PAPER_JAM: { type: "PAPER JAM", severity: 0, color: tokens.danger },
  PAPER_OUT: { type: "OUT OF PAPER", severity: 1, color: tokens.danger },
  COVER_OPEN: { type: "COVER OPEN", severity: 2, color: tokens.caution },
  TONER_LOW: { type: "TONER LOW", severity: 3, color: tokens.warning },
  NOT_ACCEPTING: { type: "NOT ACCEPTING JOBS", severity: 4, color: tokens.caution },
  OFFLINE: { type: "OFFLINE", severity: 5, color: tokens.grey },
  LOW_PAPER: { type: "LOW PAPER", severity: 3, color: tokens.warning },
} as const satisfies Record<string, IssueType>;

/** Tried in this order against every reason; a word anywhere in the reason matches, in any letter case. */
export const ISSUE_PATTERNS: readonly { re: RegExp; issue: IssueType }[] = [
  { re: /jam/i, issue: ISSUE_TYPES.PAPER_JAM },
  { re: /media-empty|media-needed|out-of-paper/i, issue: ISSUE_TYPES.PAPER_OUT },
  { re: /cover-open|door-open/i, issue: ISSUE_TYPES.COVER_OPEN },
  { re: /marker-supply-low|toner-low|marker-low/i, issue: ISSUE_TYPES.TONER_LOW },
];

/** Fewer pages left than this (but not none) is low paper. */
export const LOW_PAPER_THRESHOLD = 10;

/** The parts of a printer profile the issues are read from. */
export interface IssueSource {
  state?: {
    printer_state?: string | null;
    /** The agent stores one text joined by ","; a list is read the same way. */
    printer_state_reasons?: string | readonly string[] | null;
    printer_accepting_jobs?: boolean | null;
  } | null;
  config?: { page_count?: number | null } | null;
}

const WORKING_STATES = new Set(["idle", "printing", "processing"]);

function reasonList(reasons: unknown): string[] {
  if (typeof reasons === "string") return [reasons];
  if (Array.isArray(reasons)) return reasons.filter((r): r is string => typeof r === "string");
  return [];
}

/** The printer's issues, most severe first; each chip text at most once. */
export function printerIssues(printer: IssueSource): IssueType[] {
  const state = printer.state ?? {};
  const issues: IssueType[] = [];
  const add = (issue: IssueType) => {
    if (!issues.some((i) => i.type === issue.type)) issues.push(issue);
  };

  for (const reason of reasonList(state.printer_state_reasons)) {
    for (const { re, issue } of ISSUE_PATTERNS) {
      if (re.test(reason)) add(issue);
    }
  }

  const pages = printer.config?.page_count;
  if (typeof pages === "number" && !Number.isNaN(pages)) {
    if (pages === 0) add(ISSUE_TYPES.PAPER_OUT);
    else if (pages < LOW_PAPER_THRESHOLD) add(ISSUE_TYPES.LOW_PAPER);
  }

  const stateText = state.printer_state;
  if (typeof stateText === "string" && stateText !== "" && !WORKING_STATES.has(stateText)) {
    add(ISSUE_TYPES.OFFLINE);
  }

  if (state.printer_accepting_jobs === false) add(ISSUE_TYPES.NOT_ACCEPTING);

  // Array sort is stable: equal severities keep the order they were raised in.
  return issues.sort((a, b) => a.severity - b.severity);
}
