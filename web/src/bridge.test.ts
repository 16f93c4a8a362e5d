import { describe, expect, it, vi } from "vitest";
import { invoke, listen, openFileDialog } from "./bridge";
import { installFakeBridge } from "./test/fakeBridge";

async function rejection(p: Promise<unknown>): Promise<unknown> {
  try {
    await p;
  } catch (e) {
    return e;
  }
  throw new Error("expected a rejection");
}

describe("invoke", () => {
  it("posts the command with its arguments and resolves with the answer", async () => {
    const bridge = installFakeBridge().answer("set_paused", true);
    await expect(invoke("set_paused", { paused: true })).resolves.toBe(true);
    // @ts-expect-error set_paused needs its argument; the wire still sends {}.
    await expect(invoke("set_paused")).resolves.toBe(true);
    expect(bridge.calls).toEqual([
      { cmd: "set_paused", args: { paused: true } },
      { cmd: "set_paused", args: {} },
    ]);
  });

  it("resolves with null for a command without result", async () => {
    installFakeBridge().answer("start_agent", null);
    await expect(invoke("start_agent")).resolves.toBeNull();
  });

  it.each([
    ["a text", "Login required before starting the agent"],
    ["an empty text", ""],
    ["a text with markup", "<b>x</b>"],
  ])("rejects with the bare error for %s", async (_, text) => {
    installFakeBridge().fail("start_agent", text);
    const error = await rejection(invoke("start_agent"));
    expect(error).toBe(text);
  });

  it("passes a non-text error through unchanged, never as an Error object", async () => {
    installFakeBridge().fail("login", { code: 7 });
    // @ts-expect-error login needs its arguments; the program checks them again.
    expect(await rejection(invoke("login"))).toEqual({ code: 7 });
  });

  it("rejects with a text when the program is missing or its reply cannot be read", async () => {
    const noBridge = await rejection(invoke("login_status"));
    expect(typeof noBridge).toBe("string");

    installFakeBridge().respond("login_status", () => "not json");
    const unreadable = await rejection(invoke("login_status"));
    expect(unreadable).toBe("Unreadable answer from the program to login_status");

    installFakeBridge().respond("login_status", () => "[1]");
    expect(typeof (await rejection(invoke("login_status")))).toBe("string");
  });

  it("matches each answer to its own call, in whatever order they come", async () => {
    const bridge = installFakeBridge().hold("run_setup").hold("login");
    const setup = invoke("run_setup");
    // @ts-expect-error login needs its arguments; this call only waits for its answer.
    const login = invoke("login");
    // An answer to no open call of this page (another caller's) is left alone.
    document.dispatchEvent(new CustomEvent("tolvaske-answer", { detail: { id: -1, text: '{"ok":"stray"}' } }));
    bridge.settle("login", { ok: "second" });
    await expect(login).resolves.toBe("second");
    bridge.settle("run_setup", { ok: "first" });
    await expect(setup).resolves.toBe("first");
  });

  it("rejects with a text when the program cannot be reached", async () => {
    installFakeBridge().respond("login_status", () => {
      throw new Error("gone");
    });
    expect(await rejection(invoke("login_status"))).toBe("Could not reach the program: Error: gone");
  });

  it("rejects with the program's own text for an unknown command", async () => {
    installFakeBridge();
    // @ts-expect-error a name the program does not have fails the type check.
    expect(await rejection(invoke("no_such"))).toBe("command no_such not found");
  });

  it("has no time-out of its own: an open call stays open", async () => {
    vi.useFakeTimers();
    try {
      const bridge = installFakeBridge().hold("run_setup");
      let settled = false;
      const call = invoke("run_setup").finally(() => (settled = true));
      await vi.advanceTimersByTimeAsync(60 * 60 * 1000);
      expect(settled).toBe(false);
      bridge.settle("run_setup", { ok: "done" });
      await expect(call).resolves.toBe("done");
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("listen", () => {
  it("delivers the parsed payload to every handler of the event until unlistened", async () => {
    const bridge = installFakeBridge();
    const first: unknown[] = [];
    const second: unknown[] = [];
    const stopFirst = await listen("agent-log", (e) => first.push(e));
    const stopSecond = await listen("agent-log", (e) => second.push(e.payload));
    expect(bridge.subscribed("agent-log")).toBe(2);

    bridge.emit("agent-log", { level: "ok", message: "up" });
    expect(first).toEqual([{ event: "agent-log", payload: { level: "ok", message: "up" } }]);
    expect(second).toEqual([{ level: "ok", message: "up" }]);

    stopFirst();
    stopFirst();
    expect(bridge.count("plugin:event|unlisten")).toBe(1);
    bridge.emit("agent-log", { level: "info", message: "later" });
    expect(first).toHaveLength(1);
    expect(second).toHaveLength(2);

    stopSecond();
    expect(bridge.subscribed("agent-log")).toBe(0);
    expect(bridge.argsOf("plugin:event|listen")).toEqual([{ event: "agent-log" }, { event: "agent-log" }]);
  });

  it("keeps events apart by name and drops an unreadable payload", async () => {
    const bridge = installFakeBridge();
    const seen: unknown[] = [];
    const stop = await listen("setup-progress", (e) => seen.push(e.payload));
    await listen("agent-log", () => seen.push("wrong"));
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    bridge.emitText("setup-progress", "{not json");
    error.mockRestore();
    bridge.emit("setup-progress", { step: "readiness" });
    expect(seen).toEqual([{ step: "readiness" }]);
    stop();
  });

  it("rejects with the program's text and keeps no handler when the subscription is refused", async () => {
    const bridge = installFakeBridge().fail("plugin:event|listen", "plugin:event|listen not allowed");
    const seen: unknown[] = [];
    expect(await rejection(listen("agent-log", (e) => seen.push(e)))).toBe("plugin:event|listen not allowed");
    bridge.answer("plugin:event|listen", null);
    const stop = await listen("other", () => {});
    window.__TOLVASKE_EVENT__!("agent-log", "{}");
    expect(seen).toEqual([]);
    stop();
  });
});

describe("openFileDialog", () => {
  it("asks the program's dialog and answers the chosen path or null", async () => {
    const bridge = installFakeBridge().answer("plugin:dialog|open", "/home/op/a.pdf");
    const options = { title: "Choose", multiple: false, filters: [{ name: "PDF", extensions: ["pdf"] }] };
    await expect(openFileDialog(options)).resolves.toBe("/home/op/a.pdf");
    expect(bridge.argsOf("plugin:dialog|open")).toEqual([{ options }]);
    bridge.answer("plugin:dialog|open", null);
    await expect(openFileDialog({})).resolves.toBeNull();
  });
});
