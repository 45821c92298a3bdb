// Reading an answer from outside without letting it decide how much is
// read: a body above the bound (declared or streamed) is refused, and what
// came of it is not kept.
const noop = (): void => {};

// For answers of a relay: room for twice the ledger of one holding the
// 20,000 packets ours keeps by default.
export const RELAY_REPLY_MAX = 4 * 1024 * 1024;

export async function boundedText(r: Response, max: number): Promise<string> {
  if (Number(r.headers.get('content-length') ?? 0) > max) throw new Error('reply too large');
  if (!r.body) return r.text();
  const reader = r.body.getReader();
  const parts: Uint8Array[] = [];
  let size = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    size += value.byteLength;
    if (size > max) {
      void reader.cancel().catch(noop);
      throw new Error('reply too large');
    }
    parts.push(value);
  }
  const all = new Uint8Array(size);
  let at = 0;
  for (const p of parts) {
    all.set(p, at);
    at += p.byteLength;
  }
  return new TextDecoder().decode(all);
}
