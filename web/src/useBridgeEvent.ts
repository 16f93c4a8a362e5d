import { useEffect, useLayoutEffect, useRef } from "react";
import { listen, type EventHandler } from "./bridge";

/**
 * Subscribes to a pushed event for as long as the calling component is shown.
 * The handler may change between renders; the subscription stays. Every
 * subscription is ended exactly once, also when the component goes before the
 * program has confirmed it.
 */
export function useBridgeEvent<T>(event: string, handler: EventHandler<T>): void {
  const latest = useRef(handler);
  useLayoutEffect(() => {
    latest.current = handler;
  });
  useEffect(() => {
    let gone = false;
    let unlisten: (() => void) | null = null;
    listen<T>(event, (e) => {
      if (!gone) latest.current(e);
    }).then(
      (stop) => {
        if (gone) stop();
        else unlisten = stop;
      },
      (e: unknown) => console.error(`Listening to ${event} failed:`, e),
    );
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [event]);
}
