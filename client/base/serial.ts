// Per-key order: a job starts when the job queued before it under the same
// key has finished, whether that one succeeded or failed. A key's entry is
// forgotten once its last job has finished, so keys never pile up.
export type Serial<K> = <T>(key: K, job: () => Promise<T>) => Promise<T>;

export function serialQueue<K>(): Serial<K> {
  const last = new Map<K, Promise<void>>();
  return <T>(key: K, job: () => Promise<T>): Promise<T> => {
    const result = (last.get(key) ?? Promise.resolve()).then(job, job);
    const settled = result.then(() => {}, () => {});
    last.set(key, settled);
    void settled.then(() => {
      if (last.get(key) === settled) last.delete(key);
    });
    return result;
  };
}
