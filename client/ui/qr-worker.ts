// The QR reader's own thread: one picture in, its code's text (or null)
// out. The page ends the worker after the answer, so the reader's memory,
// which only ever grows, goes with it.
import { decodeQR, setReaderBinary } from './qr';

interface Job {
  wasm: ArrayBuffer;
  picture: Blob;
}

const scope = self as unknown as { onmessage: ((e: MessageEvent<Job>) => void) | null; postMessage(v: unknown): void };

scope.onmessage = (e) => {
  const { wasm, picture } = e.data;
  setReaderBinary(() => wasm);
  void decodeQR(picture).then((text) => scope.postMessage(text));
};
