// The page's DOM as the DevTools protocol reports it, shadow roots included:
// the only way in to the closed message area from outside the page.
import type { CDPSession, Page } from 'playwright-core';

export interface DomNode {
  nodeId: number;
  nodeType: number;
  nodeName: string;
  nodeValue: string;
  attributes?: string[];
  children?: DomNode[];
  shadowRoots?: DomNode[];
}

const sessions = new WeakMap<Page, CDPSession>();

// cdp: one DevTools session per page, opened on first use.
export async function cdp(page: Page): Promise<CDPSession> {
  let s = sessions.get(page);
  if (!s) {
    s = await page.context().newCDPSession(page);
    sessions.set(page, s);
  }
  return s;
}

const attrAt = (n: DomNode, name: string): number => {
  const a = n.attributes ?? [];
  for (let i = 0; i < a.length; i += 2) if (a[i] === name) return i + 1;
  return -1;
};
// attr: the attribute's value, '' when it is absent.
export const attr = (n: DomNode, name: string): string => {
  const i = attrAt(n, name);
  return i < 0 ? '' : n.attributes![i]!;
};
export const hasAttr = (n: DomNode, name: string): boolean => attrAt(n, name) >= 0;

export const classes = (n: DomNode): string[] => attr(n, 'class').split(/\s+/).filter(Boolean);
export const hasClass = (n: DomNode, cls: string): boolean => classes(n).includes(cls);
export const textOf = (n: DomNode): string =>
  n.nodeType === 3 ? n.nodeValue : (n.children ?? []).map(textOf).join('');

// find: the first node, depth first with shadow roots before children, that pred takes.
export function find(n: DomNode, pred: (n: DomNode) => boolean): DomNode | undefined {
  if (pred(n)) return n;
  for (const c of [...(n.shadowRoots ?? []), ...(n.children ?? [])]) {
    const f = find(c, pred);
    if (f) return f;
  }
  return undefined;
}

// messageArea: the container of the conversation's rows inside the closed
// shadow root, undefined while there is none.
export async function messageArea(page: Page): Promise<DomNode | undefined> {
  const { root } = (await (await cdp(page)).send('DOM.getDocument', { depth: -1, pierce: true })) as { root: DomNode };
  const host = find(root, (n) => attr(n, 'id') === 'msgs-host');
  const shadow = host?.shadowRoots?.[0];
  return shadow && find(shadow, (n) => hasClass(n, 'area'));
}
