// A stand-in for the program's side of the bridge, for component tests.
//
// It speaks the real wire protocol to bridge.ts: it stands in for the
// program's relay on the document ("tolvaske-call" in, "tolvaske-answer"
// out), records every call, answers each
// from a script ({"ok": value} or {"err": value} as JSON text), counts event
// subscriptions like the program does, and pushes events through
// window.__TOLVASKE_EVENT__ only while the page is subscribed.
//
//   const bridge = installFakeBridge()
//     .answer("login_status", loggedOut)
//     .fail("login", "Invalid credentials")
//     .hold("run_setup");                      // stays open until settle()
//   ...
//   await act(async () => bridge.settle("run_setup", { ok: report }));
//   act(() => { bridge.emit("setup-progress", progress); });
//   expect(bridge.argsOf("login")).toEqual([{ id: "7", password: "pw" }]);

export type Reply = { ok: unknown } | { err: unknown };
/** An answer: a reply, or raw reply text (to test unreadable replies). */
export type Responder = (args: Record<string, unknown>) => Reply | string;

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

interface OpenCall {
  cmd: string;
  finish: (text: string) => void;
}

export class FakeBridge {
  /** Every call in arrival order, platform commands included. */
  readonly calls: Call[] = [];
  private readonly responders = new Map<string, Responder>();
  private readonly held = new Set<string>();
  private readonly open: OpenCall[] = [];
  private readonly subscriptions = new Map<string, number>();

  /** Every later call of cmd succeeds with value. */
  answer(cmd: string, value: unknown): this {
    return this.respond(cmd, () => ({ ok: value }));
  }

  /** Every later call of cmd fails with error (normally a text). */
  fail(cmd: string, error: unknown): this {
    return this.respond(cmd, () => ({ err: error }));
  }

  respond(cmd: string, responder: Responder): this {
    this.responders.set(cmd, responder);
    this.held.delete(cmd);
    return this;
  }

  /** Later calls of cmd stay unanswered until settle(). */
  hold(cmd: string): this {
    this.held.add(cmd);
    return this;
  }

  /** Answers the oldest unanswered held call of cmd. */
  settle(cmd: string, reply: Reply | string): void {
    const index = this.open.findIndex((c) => c.cmd === cmd);
    if (index < 0) throw new Error(`no open ${cmd} call`);
    const [call] = this.open.splice(index, 1);
    call.finish(typeof reply === "string" ? reply : JSON.stringify(reply));
  }

  /** Unanswered held calls of cmd. */
  openCalls(cmd: string): number {
    return this.open.filter((c) => c.cmd === cmd).length;
  }

  argsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  count(cmd: string): number {
    return this.argsOf(cmd).length;
  }

  /** Listens minus unlistens the program has received for event. */
  subscribed(event: string): number {
    return this.subscriptions.get(event) ?? 0;
  }

  /** Pushes an event as the program would: only while subscribed. Returns whether it was sent. */
  emit(event: string, payload: unknown): boolean {
    return this.emitText(event, JSON.stringify(payload));
  }

  emitText(event: string, payloadJson: string): boolean {
    if (this.subscribed(event) <= 0) return false;
    const deliver = window.__TOLVASKE_EVENT__;
    if (!deliver) throw new Error("the page has not installed its event hook");
    deliver(event, payloadJson);
    return true;
  }

  /** The script message handler's side: one JSON text in, a promise of JSON text out. */
  receive(message: unknown): Promise<string> {
    const call = parseCall(message);
    this.calls.push(call);
    const event = typeof call.args.event === "string" ? call.args.event : "";
    if (call.cmd === "plugin:event|listen") {
      this.subscriptions.set(event, this.subscribed(event) + 1);
    } else if (call.cmd === "plugin:event|unlisten" && this.subscribed(event) > 0) {
      this.subscriptions.set(event, this.subscribed(event) - 1);
    }
    if (this.held.has(call.cmd)) {
      return new Promise((finish) => this.open.push({ cmd: call.cmd, finish }));
    }
    const reply = this.replyTo(call);
    return Promise.resolve(typeof reply === "string" ? reply : JSON.stringify(reply));
  }

  private replyTo(call: Call): Reply | string {
    const responder = this.responders.get(call.cmd);
    if (responder) return responder(call.args);
    if (call.cmd === "plugin:event|listen" || call.cmd === "plugin:event|unlisten") {
      return { ok: null };
    }
    return { err: `command ${call.cmd} not found` };
  }
}

function parseCall(message: unknown): Call {
  if (typeof message !== "string") throw new Error("the bridge must post a string");
  const parsed = JSON.parse(message) as { cmd?: unknown; args?: unknown };
  if (typeof parsed.cmd !== "string") throw new Error("a call needs a string cmd");
  const args = parsed.args === undefined ? {} : parsed.args;
  if (args === null || typeof args !== "object" || Array.isArray(args)) {
    throw new Error("a call's args must be an object");
  }
  return { cmd: parsed.cmd, args: args as Record<string, unknown> };
}

let relay: ((event: Event) => void) | null = null;

/** Installs a fresh fake as the program's relay, in place of any earlier one. */
export function installFakeBridge(): FakeBridge {
  removeFakeBridge();
  const fake = new FakeBridge();
  relay = (event: Event) => {
    const { id, message } = (event as CustomEvent<{ id: number; message: unknown }>).detail;
    event.preventDefault();
    const answer = (outcome: { text: string } | { failed: string }) =>
      document.dispatchEvent(new CustomEvent("tolvaske-answer", { detail: { id, ...outcome } }));
    let reply: Promise<string>;
    try {
      reply = fake.receive(message);
    } catch (e) {
      answer({ failed: String(e) });
      return;
    }
    reply.then(
      (text) => answer({ text }),
      (e: unknown) => answer({ failed: String(e) }),
    );
  };
  document.addEventListener("tolvaske-call", relay);
  return fake;
}

export function removeFakeBridge(): void {
  if (relay) document.removeEventListener("tolvaske-call", relay);
  relay = null;
}
