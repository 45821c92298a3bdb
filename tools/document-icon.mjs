// Writes the application document's own icon (its <link rel="icon"> data
// URL) out as an SVG file, so the desktop icon is drawn from the same source
// as the one the document shows and cannot drift from it.
//   node tools/document-icon.mjs client/index.html out.svg
import { readFileSync, writeFileSync } from 'node:fs';

const [doc, out] = process.argv.slice(2);
if (!doc || !out) {
  console.error('usage: document-icon.mjs DOCUMENT.html OUT.svg');
  process.exit(2);
}
const html = readFileSync(doc, 'utf8');
const link = /<link\s[^>]*rel="icon"[^>]*>/.exec(html)?.[0];
const href = link && /href="data:image\/svg\+xml,([^"]*)"/.exec(link)?.[1];
if (!href) {
  console.error(`${doc}: no <link rel="icon"> with an SVG data URL`);
  process.exit(1);
}
const svg = decodeURIComponent(href);
if (!/^<svg\s[^>]*xmlns="http:\/\/www\.w3\.org\/2000\/svg"/.test(svg.replaceAll("'", '"'))) {
  console.error(`${doc}: the icon's data URL does not hold an SVG document`);
  process.exit(1);
}
writeFileSync(out, `<?xml version="1.0" encoding="UTF-8"?>\n${svg}\n`);
