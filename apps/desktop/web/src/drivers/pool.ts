// Bounded concurrency on the page's single script thread: a fixed number of
// workers that each take the next item until none is left. Taking the next
// index needs no lock, since only one piece of script runs at a time.

/** Runs `count` copies of `worker` at once and resolves when all have ended. */
export async function runWorkers(count: number, worker: () => Promise<void>): Promise<void> {
  const workers: Promise<void>[] = [];
  for (let i = 0; i < count; i += 1) workers.push(worker());
  await Promise.all(workers);
}

/**
 * Calls `task` for every item, in order of the list, with at most
 * `concurrency` calls outstanding. A task that throws stops nothing else; the
 * first error is thrown once all have ended.
 */
export async function forEachBounded<T>(
  items: readonly T[],
  concurrency: number,
  task: (item: T) => Promise<void>,
): Promise<void> {
  let next = 0;
  let failure: { error: unknown } | undefined;
  await runWorkers(Math.max(1, Math.min(concurrency, items.length)), async () => {
    while (next < items.length) {
      const item = items[next]!;
      next += 1;
      try {
        await task(item);
      } catch (error) {
        failure ??= { error };
      }
    }
  });
  if (failure !== undefined) throw failure.error;
}
