// The page's one door to the program.
//
// Calls: one JSON string {cmd, args} handed to the program's relay, which
// only the app's top frame has, as a "tolvaske-call" event on the document
// with the detail {id, message}; the relay cancels the event when it takes
// the call. The reply comes back as a "tolvaske-answer" event {id, text},
// text always a JSON string {"ok": value} or {"err": text}, or {id, failed}
// when the program could not be reached.
// Events: the program calls window.__TOLVASKE_EVENT__(name, payloadJsonText)
// for every event the page subscribed to with "plugin:event|listen".
//
// Every rejection of invoke is the bare error value the program sent (a
// string, "" included), never an Error object, so screens can tell a text
// from anything else. There is no time-out: setup can take minutes.

import type { CommandArgs, CommandName, CommandResult } from "./commands";

export interface BridgeEvent<T> {
  event: string;
  payload: T;
}

export type EventHandler<T> = (e: BridgeEvent<T>) => void;

/** Options of the program's open-file dialog. */
export interface OpenFileDialogOptions {
  title?: string;
  multiple?: boolean;
  directory?: boolean;
  filters?: { name: string; extensions: string[] }[];
}

declare global {
  interface Window {
    __TOLVASKE_EVENT__?: (event: string, payloadJson: string) => void;
  }
}

interface RelayAnswer {
  id: number;
  text?: unknown;
  failed?: unknown;
}

const openCalls = new Map<number, { resolve: (text: unknown) => void; reject: (why: unknown) => void }>();
let lastCallId = 0;

document.addEventListener("tolvaske-answer", (event) => {
  const answer = (event as CustomEvent<RelayAnswer | null>).detail;
  const call = answer ? openCalls.get(answer.id) : undefined;
  if (!answer || !call) return;
  openCalls.delete(answer.id);
  if ("failed" in answer) call.reject(answer.failed);
  else call.resolve(answer.text);
});

/** Hands one message to the program's relay: its reply, or null when no relay took it. */
function post(message: string): Promise<unknown> | null {
  const id = ++lastCallId;
  const reply = new Promise<unknown>((resolve, reject) => openCalls.set(id, { resolve, reject }));
  const call = new CustomEvent("tolvaske-call", { detail: { id, message }, cancelable: true });
  if (document.dispatchEvent(call)) {
    openCalls.delete(id);
    return null;
  }
  return reply;
}

/** A command's arguments: optional for a command that takes none or only optional ones. */
type ArgsOf<K extends CommandName> =
  Record<never, never> extends CommandArgs<K> ? [args?: CommandArgs<K>] : [args: CommandArgs<K>];

/** Calls one of the program's commands: its answer, or the bare error value it sent. */
export function invoke<K extends CommandName>(cmd: K, ...args: ArgsOf<K>): Promise<CommandResult<K>> {
  return call<CommandResult<K>>(cmd, args[0] ?? {});
}

// The shell's own calls (event subscriptions, the file dialog) go the same way.
function call<T>(cmd: string, args: object): Promise<T> {
  let reply: Promise<unknown> | null;
  try {
    reply = post(JSON.stringify({ cmd, args }));
  } catch (e) {
    return Promise.reject(`Could not reach the program: ${String(e)}`);
  }
  if (!reply) return Promise.reject("The program's command bridge is not available");
  return reply.then(
    (text) => readReply<T>(cmd, text),
    (e: unknown) => Promise.reject(`Could not reach the program: ${String(e)}`),
  );
}

function readReply<T>(cmd: string, text: unknown): Promise<T> {
  let reply: unknown;
  try {
    reply = typeof text === "string" ? JSON.parse(text) : undefined;
  } catch {
    reply = undefined;
  }
  if (reply !== null && typeof reply === "object") {
    if ("ok" in reply) return Promise.resolve(reply.ok as T);
    if ("err" in reply) return Promise.reject(reply.err);
  }
  return Promise.reject(`Unreadable answer from the program to ${cmd}`);
}

type Subscriber = { handler: EventHandler<unknown> };
const subscribers = new Map<string, Set<Subscriber>>();

function deliver(event: string, payloadJson: string): void {
  const targets = subscribers.get(event);
  if (!targets || targets.size === 0) return;
  let payload: unknown;
  try {
    payload = JSON.parse(payloadJson);
  } catch (e) {
    console.error(`Unreadable ${event} payload:`, e);
    return;
  }
  for (const target of [...targets]) {
    try {
      target.handler({ event, payload });
    } catch (e) {
      // Thrown outside any caller that could catch it: surface it like any
      // other uncaught error (the crash overlay) without stopping the others.
      setTimeout(() => {
        throw e;
      });
    }
  }
}

window.__TOLVASKE_EVENT__ = deliver;

/**
 * Subscribes to a pushed event. Resolves, once the program has confirmed the
 * subscription, with an unlisten function; calling it ends this subscription
 * (a second call does nothing). Rejects with the program's error text.
 */
export async function listen<T>(event: string, handler: EventHandler<T>): Promise<() => void> {
  const subscriber: Subscriber = { handler: handler as EventHandler<unknown> };
  let targets = subscribers.get(event);
  if (!targets) subscribers.set(event, (targets = new Set()));
  targets.add(subscriber);
  try {
    await call<null>("plugin:event|listen", { event });
  } catch (e) {
    targets.delete(subscriber);
    throw e;
  }
  let done = false;
  return () => {
    if (done) return;
    done = true;
    targets.delete(subscriber);
    call<null>("plugin:event|unlisten", { event }).catch((e: unknown) => console.error(`Unlisten ${event} failed:`, e));
  };
}

/** The program's open-file dialog: the chosen path, or null when cancelled. */
export function openFileDialog(options: OpenFileDialogOptions): Promise<string | null> {
  return call<string | null>("plugin:dialog|open", { options });
}
