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
  const storageKey = () => send({ k: 'key' });
  // The text {"nick","chat"} of a message that arrived; true when the
  // desktop was told, false when the window had the focus.
  const notify = (json) => send({ k: 'notify', json: Str(json) });

  // The shell's report on each download the document started, as JSON
  // text: {"url","name","folder"} once saved there, {"url","error"} if not.
  let savedListener = null;
  port.addEventListener('velocrin-saved', (e) => {
    if (savedListener && typeof e.detail === 'string') savedListener(e.detail);
  });
  const onSaved = (listener) => { savedListener = typeof listener === 'function' ? listener : null; };

  // The window's close button: a document with a listener decides, and
  // calls close() to go ahead; without one (or when it throws) the window
  // closes at once. The first listener stays: no later script takes over.
  let closeListener = null;
  port.addEventListener('velocrin-close-request', (e) => {
    if (!closeListener) return;
    try { closeListener(); } catch { return; }
    e.preventDefault();
  });
  const onCloseRequest = (listener) => {
    if (closeListener === null && typeof listener === 'function') closeListener = listener;
  };
  const close = () => send({ k: 'close' });
  // The picture on the desktop's clipboard, which the engine does not hand
  // to a paste: {"mime","data"} (base64), {"mime","tooLarge":true}, or null.
  const clipboardImage = () => send({ k: 'clipboard-image' });

  port.addEventListener('velocrin-connected', () => {
    Object.defineProperty(window, '__VELOCRIN__', {
      value: Object.freeze({ core: Object.freeze({ invoke }), storageKey, notify, onSaved, onCloseRequest, close,
        clipboardImage }),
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

  // Called by the shell in this world only: where a download went.
  window.velocrinSaved = (text) => {
    if (port) port.dispatchEvent(new CustomEvent('velocrin-saved', { detail: String(text) }));
  };
  // And when the window is asked to close: true when the document took
  // the question over.
  window.velocrinCloseRequest = () =>
    port !== null && !port.dispatchEvent(new CustomEvent('velocrin-close-request', { cancelable: true }));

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
