/**
 * Runs `task` once the next frame has been painted: a frame's callback runs
 * before that frame is painted, a task it queues after. Work that can wait
 * (fetching a script the screen does not need yet) then does not hold up what
 * is shown. Gives a function that cancels it.
 */
export function afterPaint(task: () => void): () => void {
  let later: ReturnType<typeof setTimeout> | undefined;
  const frame = requestAnimationFrame(() => {
    later = setTimeout(task);
  });
  return () => {
    cancelAnimationFrame(frame);
    clearTimeout(later);
  };
}
