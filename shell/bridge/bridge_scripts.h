// The two document-start scripts of the bridge, injected into the main
// window's top frame only, for velocrin://app/index.html only.
//
// The native handler lives in an isolated script world that no page script
// can reach. The two worlds meet over a detached element that only they hold
// (handed over once, under event names carrying the per-launch nonce), and
// pass nothing but JSON text, so no object ever crosses a world. The frozen
// `__VELOCRIN__` appears only once the isolated side has taken the element:
// without it a call could never be answered, and the document reads a
// missing global as "no bridge".
//
// "@NONCE@" is replaced with the launch's nonce before injection.
#pragma once

namespace velocrin {

inline constexpr char kMainWorldScript[] = R"js((() => {
  'use strict';
  const NONCE = '@NONCE@';
  const doc = document;
  const stringify = JSON.stringify, parse = JSON.parse;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const Err = Error, P = Promise, CE = CustomEvent, ME = MouseEvent, M = Map, Str = String;
  const port = doc.createElement('velocrin-port');
  const pending = new M();
  let next = 0;

  port.addEventListener('velocrin-reply', (e) => {
    let m;
    try { m = parse(e.detail); } catch { return; }
    const p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (m.ok) {
      let v;
      try { v = parse(m.json); } catch (x) { p.reject(new Err('unreadable result: ' + x.message)); return; }
      p.resolve(v);
    } else {
      p.reject(new Err(String(m.error)));
    }
  });

  const send = (msg) => new P((resolve, reject) => {
    const id = ++next;
    msg.id = id;
    let text;
    try { text = stringify(msg); } catch (x) { reject(x); return; }
    pending.set(id, { resolve, reject });
    dispatch.call(port, new CE('velocrin-call', { detail: text }));
  });

  const invoke = (name, args) => {
    let argsText = '';
    if (args !== undefined) {
      try { argsText = stringify(args); } catch (x) { return P.reject(x); }
      if (argsText === undefined) argsText = '';
    }
    return send({ k: 'call', cmd: String(name), args: argsText });
  };
  // Every other message to the shell: its kind and its text.
  const tell = (kind, text) => send({ k: Str(kind), v: text === undefined ? '' : Str(text) });

  // Every message from the shell arrives here, on the element only the two
  // worlds hold, never as a window event a page could fake. Listeners of a
  // kind are only ever added; the shell hears whether one took the message
  // (ran without throwing), which for a close request means the document
  // asks the user itself.
  const listeners = new M();
  port.addEventListener('velocrin-shell', (e) => {
    let m;
    try { m = parse(e.detail); } catch { return; }
    if (!m || typeof m.k !== 'string' || typeof m.v !== 'string') return;
    const all = listeners.get(m.k);
    if (!all) return;
    let taken = false;
    for (let i = 0; i < all.length; ++i) {
      try { all[i](m.v); taken = true; } catch { /* the next one still hears it */ }
    }
    if (taken) e.preventDefault();
  });
  const listen = (kind, listener) => {
    if (typeof listener !== 'function') return;
    const k = Str(kind);
    const all = listeners.get(k);
    if (all) all[all.length] = listener;
    else listeners.set(k, [listener]);
  };

  port.addEventListener('velocrin-connected', () => {
    Object.defineProperty(window, '__VELOCRIN__', {
      value: Object.freeze({ core: Object.freeze({ invoke }), send: tell, listen }),
      writable: false, enumerable: false, configurable: false,
    });
  }, { once: true });
  const hello = () => dispatch.call(doc, new ME('velocrin-hello-' + NONCE, { relatedTarget: port }));
  doc.addEventListener('velocrin-ready-' + NONCE, hello, { once: true });
  hello();
})();
)js";

inline constexpr char kIsolatedWorldScript[] = R"js((() => {
  'use strict';
  const NONCE = '@NONCE@';
  const handler = window.webkit.messageHandlers.velocrin;
  let port = null;

  const reply = (text) => port.dispatchEvent(new CustomEvent('velocrin-reply', { detail: text }));

  const onCall = (e) => {
    if (typeof e.detail !== 'string') return;
    let id;
    try { id = JSON.parse(e.detail).id; } catch { return; }
    handler.postMessage(JSON.stringify({ n: NONCE, m: e.detail })).then(
      (json) => reply(JSON.stringify({ id, ok: true, json })),
      (err) => reply(JSON.stringify({ id, ok: false, error: err && err.message !== undefined ? err.message : String(err) })));
  };

  // The shell's one way to the document, called in this world only: a
  // message of `kind` with its text; true when a listener took it.
  window.velocrinPost = (kind, text) =>
    port !== null &&
    !port.dispatchEvent(new CustomEvent('velocrin-shell', {
      cancelable: true, detail: JSON.stringify({ k: String(kind), v: String(text) }),
    }));

  const onHello = (e) => {
    if (port || !(e.relatedTarget instanceof Element)) return;
    port = e.relatedTarget;
    port.addEventListener('velocrin-call', onCall);
    document.removeEventListener('velocrin-hello-' + NONCE, onHello);
    port.dispatchEvent(new Event('velocrin-connected'));
  };
  document.addEventListener('velocrin-hello-' + NONCE, onHello);
  document.dispatchEvent(new Event('velocrin-ready-' + NONCE));
})();
)js";

}  // namespace velocrin
