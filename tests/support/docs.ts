// Serves the built documents (and the QR reader's binary beside them) over
// http on loopback, as a browser would load the offline copy.
import { createServer, type Server } from 'node:http';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { DOC_DIR } from './paths.ts';

export interface DocServer {
  url: string; // http://127.0.0.1:PORT
  close: () => Promise<void>;
}

export async function serveDocs(dir = DOC_DIR): Promise<DocServer> {
  const server: Server = createServer(async (req, res) => {
    const path = new URL(req.url ?? '/', 'http://x').pathname;
    const name = path === '/' ? 'index.html' : path.slice(1);
    const type = /^[\w.-]+\.html$/.test(name) ? 'text/html; charset=utf-8' : name === 'qr-reader.wasm' ? 'application/wasm' : null;
    if (!type) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(join(dir, name));
      res.writeHead(200, { 'content-type': type }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address() as { port: number };
  return {
    url: `http://127.0.0.1:${port}`,
    close: () => new Promise((r) => server.close(() => r())),
  };
}
