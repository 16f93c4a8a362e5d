/**
 * Runs a task at most once at a time. Asks made while it runs give one more
 * run after it, however many they were; `stop` drops that run and refuses
 * later asks (the run in progress ends on its own).
 */
export interface Coalesced {
  request(): void;
  stop(): void;
}

export function coalesce(task: () => Promise<unknown>): Coalesced {
  let running = false;
  let again = false;
  let stopped = false;

  const start = () => {
    running = true;
    let run: Promise<unknown>;
    try {
      run = task();
    } catch (e) {
      run = Promise.reject(e);
    }
    // The task shows its own failures; anything it let through goes to the console.
    run
      .catch((e: unknown) => console.error("A coalesced task failed:", e))
      .finally(() => {
        running = false;
        if (again && !stopped) {
          again = false;
          start();
        }
      });
  };

  return {
    request() {
      if (stopped) return;
      if (running) again = true;
      else start();
    },
    stop() {
      stopped = true;
      again = false;
    },
  };
}
