// Landing view: the presentation page under the app overlay. It holds no
// state; its controls open the app, follow anchors, or lead to the
// deployment's own addresses. An address the build leaves empty hides its
// link rather than pointing somewhere invented.
import { BUILD, type BuildSettings } from '../build-config';
import { startLogoAnimation } from './avatar';
import './landing.css';

/** Fired on the document by every landing control that opens the app. */
export const OPEN_APP_EVENT = 'velocrin:open-app';

type AddressKey = 'downloadUrl' | 'sourceUrl' | 'donateUrl' | 'onionAddress';

export interface LandingOptions {
  /** Called instead of dispatching OPEN_APP_EVENT. */
  openApp?: () => void;
  settings?: BuildSettings;
  doc?: Document;
}

// Only web addresses (or paths of this site) become links; anything else
// from a mistyped setting is treated as absent.
function safeHref(v: string): string {
  const s = v.trim();
  return /^(https?:\/\/|\/(?!\/))/i.test(s) ? s : '';
}

/** The onion host from "abc.onion", "http://abc.onion/" or similar; "" when none. */
export function onionHost(v: string): string {
  const host = v.trim().replace(/^[a-z]+:\/\//i, '').replace(/\/.*$/, '');
  return /^[a-z2-7]{16,56}\.onion$/i.test(host) ? host.toLowerCase() : '';
}

function applyAddresses(doc: Document, s: BuildSettings): void {
  const values: Record<AddressKey, string> = {
    downloadUrl: safeHref(s.downloadUrl),
    sourceUrl: safeHref(s.sourceUrl),
    donateUrl: safeHref(s.donateUrl),
    onionAddress: onionHost(s.onionAddress),
  };
  for (const el of doc.querySelectorAll<HTMLElement>('#landing [data-addr]')) {
    const value = values[el.dataset.addr as AddressKey] ?? '';
    el.hidden = !value;
    if (value && el instanceof HTMLAnchorElement) el.href = value;
  }
  const text = (id: string, v: string) => {
    const el = doc.getElementById(id);
    if (el) el.textContent = v;
  };
  text('lv-donate-addr', values.donateUrl);
  text('lv-onion-addr', values.onionAddress);
  text('lv-version', s.version);
}

function copyOnion(doc: Document, host: string): void {
  const nav = doc.defaultView?.navigator;
  // A refused clipboard write is not worth a message: the address is on screen.
  nav?.clipboard?.writeText(`http://${host}/`).catch(() => {});
}

/**
 * initLanding: wires the landing view's controls and starts the logo
 * animation. Call once, after the landing markup is in the document.
 */
export function initLanding(opts: LandingOptions = {}): void {
  const doc = opts.doc ?? document;
  const settings = opts.settings ?? BUILD;
  applyAddresses(doc, settings);

  const open = opts.openApp ?? (() => doc.dispatchEvent(new CustomEvent(OPEN_APP_EVENT)));
  for (const el of doc.querySelectorAll<HTMLElement>('#landing [data-open-app]')) {
    el.addEventListener('click', (e) => {
      e.preventDefault();
      open();
    });
  }

  const onion = doc.getElementById('lv-onion');
  const host = onionHost(settings.onionAddress);
  if (onion && host) {
    onion.addEventListener('click', () => copyOnion(doc, host));
    onion.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' || e.key === ' ') {
        e.preventDefault();
        copyOnion(doc, host);
      }
    });
  }

  startLogoAnimation(doc);
}
