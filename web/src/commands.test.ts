import { expect, it } from "vitest";
import dispatch from "../../src/commands/dispatch.cpp?raw";
import { COMMAND_NAMES } from "./commands";

it("knows exactly the commands of the program's command table", () => {
  const table = [...dispatch.matchAll(/\{"([a-z_]+)",\s*k(?:UiThread|Task)\b/g)].map((m) => m[1]);
  expect(table.length).toBeGreaterThan(0);
  expect(new Set(table).size).toBe(table.length);
  expect([...COMMAND_NAMES].sort()).toEqual([...table].sort());
});
