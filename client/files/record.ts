// The plaintext record of a file packet: JSON of name, type, size and the
// data as base64, written and read without the data going through JSON.
import { asciiInto, pad32, padded32, plainJsonChars, utf8, wipe } from '../crypto/primitives';
import type { FilePayload } from '../base/records';

export const BAD_FILE = 'Bestand onleesbaar: de inhoud is geen geldig bestandsrecord.';

function filePlain(p: FilePayload): string {
  return JSON.stringify({ name: p.name, mime: p.mime, size: p.size, data: p.data });
}

// The padded plaintext of a file packet: pad32 of the UTF-8 of the record.
export function filePadded(p: FilePayload): Uint8Array {
  return paddedDirectly(p) ?? pad32(utf8(filePlain(p)));
}

// A record whose data JSON writes as it is (base64 always is) is written
// straight into its padded buffer, the data encoded once, instead of through
// a record string of 14 million characters, its UTF-8 copy and the padded
// copy of that. Null for any other record.
function paddedDirectly(p: FilePayload): Uint8Array | null {
  const data = p.data;
  if (typeof data !== 'string') return null;
  // The record with empty data ends in `"data":""}`; the data goes between
  // those two quotes.
  const head = utf8(filePlain({ ...p, data: '' }).slice(0, -2));
  const end = head.length + data.length;
  const out = padded32(end + 2);
  out.set(head);
  if (!asciiInto(data, out, head.length) || !plainJsonChars(out, head.length, end)) {
    wipe(out);
    return null;
  }
  out[end] = 0x22; // "
  out[end + 1] = 0x7d; // }
  return out;
}

const utf8Text = new TextDecoder();

// The file record: JSON.parse of the UTF-8 text. A record ending in
// "data":"...", the data all plain characters, as every sender writes it, is
// read without its data going through JSON.parse: only the head is parsed,
// with the data member empty, and the data decoded on its own. Parsing the
// whole text gives the same object: the data characters cannot end the
// string or start an escape, and the head parses only if its last quote opens
// the value of a top-level "data" (the one JSON.parse keeps).
export function readFile(plain: Uint8Array): FilePayload {
  const quick = quickRecord(plain);
  if (quick) return quick;
  let v: unknown;
  try {
    v = JSON.parse(utf8Text.decode(plain));
  } catch {
    throw new Error(BAD_FILE);
  }
  if (!v || typeof v !== 'object' || Array.isArray(v)) throw new Error(BAD_FILE);
  return v as FilePayload;
}

const DATA_KEY = utf8('"data":"');

function quickRecord(plain: Uint8Array): FilePayload | null {
  const n = plain.length;
  if (n < DATA_KEY.length + 3 || plain[n - 2] !== 0x22 || plain[n - 1] !== 0x7d) return null;
  const start = dataStart(plain);
  // The closing quote must not be the one that opens the data.
  if (start < 0 || start > n - 2 || !plainJsonChars(plain, start, n - 2)) return null;
  let head: unknown;
  try {
    head = JSON.parse(utf8Text.decode(plain.subarray(0, start)) + '"}');
  } catch {
    return null;
  }
  if (!head || typeof head !== 'object' || Array.isArray(head) || (head as { data?: unknown }).data !== '') return null;
  (head as FilePayload).data = utf8Text.decode(plain.subarray(start, n - 2));
  return head as FilePayload;
}

// Where the value of the first `"data":"` right after "{" or "," begins, -1
// without one.
function dataStart(plain: Uint8Array): number {
  for (let i = plain.indexOf(0x22); i > 0; i = plain.indexOf(0x22, i + 1)) {
    let k = 0;
    while (k < DATA_KEY.length && plain[i + k] === DATA_KEY[k]) k++;
    if (k === DATA_KEY.length) return plain[i - 1] === 0x7b || plain[i - 1] === 0x2c ? i + k : -1;
  }
  return -1;
}
