import { describe, expect, it } from "vitest";
import { printer } from "../../test/printerFixtures";
import {
  configPatch,
  formValuesOf,
  MAX_PAGE_COUNT,
  MAX_PRIORITY,
  PRIORITY_ERROR,
  sameValues,
  sliderPosition,
  subtitleOf,
  wholeNumber,
  type FormValues,
} from "./printerForm";

const stored = formValuesOf(
  printer("P", { nickname: "Front", priority: 2, color: true, duplex: false, enabled: true, single_black: 1.5 }),
);
const edited = (change: Partial<FormValues>): FormValues => ({ ...stored, ...change });

describe("printer form", () => {
  it("starts from the stored config, with modes and texts the controls show", () => {
    expect(stored).toEqual({
      singleBlack: 1.5,
      doubleBlack: 3,
      singleColor: 10,
      doubleColor: 15,
      colorMode: "color",
      duplexMode: "off",
      usage: "enabled",
      nickname: "Front",
      priority: "2",
    });
    expect(formValuesOf(printer("Q", { priority: null, enabled: false })).priority).toBe("");
    expect(formValuesOf(printer("Q", { enabled: false })).usage).toBe("disabled");
  });

  it.each<[string, Partial<FormValues>, boolean]>([
    ["nothing", {}, true],
    ["a price", { singleColor: 11 }, false],
    ["a mode", { duplexMode: "on" }, false],
    ["the nickname's spaces", { nickname: " Front" }, false],
    ["the priority text", { priority: "02" }, false],
  ])("tells an edit of %s from the stored values", (_, change, same) => {
    expect(sameValues(edited(change), stored)).toBe(same);
  });

  it.each<[string, Partial<FormValues>, object]>([
    [
      "every field, the nickname trimmed",
      { nickname: "  Lobby  ", priority: "0" },
      {
        color: true,
        duplex: false,
        single_black: 1.5,
        double_black: 3,
        single_color: 10,
        double_color: 15,
        disabled: false,
        nickname: "Lobby",
        priority: 0,
      },
    ],
    [
      "no nickname or priority when emptied",
      { nickname: "   ", priority: "", usage: "disabled", colorMode: "black", duplexMode: "on" },
      {
        color: false,
        duplex: true,
        single_black: 1.5,
        double_black: 3,
        single_color: 10,
        double_color: 15,
        disabled: true,
      },
    ],
  ])("sends %s", (_, change, patch) => {
    expect(configPatch(edited(change))).toEqual({ patch });
  });

  it("keeps the program's key order in what it sends", () => {
    const sent = configPatch(edited({ nickname: "N", priority: "4" }));
    expect("patch" in sent && Object.keys(sent.patch)).toEqual([
      "color",
      "duplex",
      "single_black",
      "double_black",
      "single_color",
      "double_color",
      "disabled",
      "nickname",
      "priority",
    ]);
  });

  it.each(["-1", "1.5", "two", " 3x", "9007199254740992", "99999999999999999999"])(
    "refuses the priority %j",
    (priority) => {
      expect(configPatch(edited({ priority }))).toEqual({ error: PRIORITY_ERROR });
    },
  );

  it("sends the largest priority it can send exactly", () => {
    expect(configPatch(edited({ priority: "9007199254740991" }))).toMatchObject({ patch: { priority: MAX_PRIORITY } });
  });

  it.each<[string, number | null]>([
    ["0", 0],
    ["42", 42],
    [" 7 ", 7],
    ["", null],
    ["  ", null],
    ["-3", null],
    ["2.5", null],
    ["1e3", 1000],
    ["abc", null],
    ["4294967295", 4294967295],
    ["4294967296", null],
    ["99999999999999", null],
    ["1e999", null],
  ])("reads %j as a page count of %s", (text, expected) => {
    expect(wholeNumber(text, MAX_PAGE_COUNT)).toBe(expected);
  });

  it.each<[number, number]>([
    [0, 1],
    [Number.NaN, 1],
    [0.5, 1],
    [12.3, 12.3],
    [45, 30],
  ])("puts the price %s on the slider at %s", (value, position) => {
    expect(sliderPosition(value)).toBe(position);
  });

  it.each<[string, number | null, string | null]>([
    ["", null, null],
    ["Front", null, "Front"],
    ["", 0, " · PRIORITY 0"],
    ["Front", 3, "Front · PRIORITY 3"],
  ])("names %j with priority %s as %j", (nickname, priority, subtitle) => {
    expect(subtitleOf({ nickname, priority })).toBe(subtitle);
  });
});
