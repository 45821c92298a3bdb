// The built documents over http and one chromium, shared by every test of a
// file: started before the first test, closed after the last.
import { after, before } from 'node:test';
import type { Browser } from 'playwright-core';
import { launchBrowser } from '../../support/browser.ts';
import { serveDocs, type DocServer } from '../../support/docs.ts';

export interface DocsInBrowser {
  browser: Browser;
  docs: DocServer;
}

// docsInBrowser: registers the hooks; read the fields inside tests, not at
// the top of the file, where they are not set yet.
export function docsInBrowser(): DocsInBrowser {
  const env = {} as DocsInBrowser;
  before(async () => {
    env.docs = await serveDocs();
    env.browser = await launchBrowser();
  });
  after(async () => {
    await env.browser?.close();
    await env.docs?.close();
  });
  return env;
}
