// The page's side of the bridge, injected into the top frame of the
// application's own page before any of its scripts run. It defines
// window.__LIRRA__ (the contract in ui/src/shell/bridge.d.ts). Everything
// crosses as JSON text; the native side answers every command once with
// {"ok": true, "value": ...} or {"ok": false, "error": "text"}.
//
// The native message handlers exist only in a script world of the bridge's
// own, whose relay runs in the top frame alone (bridge.cpp). This script
// reaches it through events on the top frame's document: one request event
// {call, channel, text} per message, one reply event {call, text} or
// {call, error} per answer. A frame of another origin can reach neither.
(function () {
  'use strict';
  if (window.__LIRRA__) return;
  const TOKEN = '@ASSET_TOKEN@';
  const AUTOMATION = '@AUTOMATION@' === 'on';

  const calls = new Map();
  let nextCall = 1;
  document.addEventListener('lirra-bridge-reply', (e) => {
    const answer = JSON.parse(e.detail);
    const pending = calls.get(answer.call);
    if (!pending) return;
    calls.delete(answer.call);
    if (answer.error === undefined) pending.resolve(answer.text);
    else pending.reject(new Error(answer.error));
  });
  function post(channel, text) {
    return new Promise((resolve, reject) => {
      const call = nextCall++;
      calls.set(call, { resolve, reject });
      const detail = JSON.stringify({ call, channel, text });
      document.dispatchEvent(new CustomEvent('lirra-bridge-request', { detail }));
    });
  }

  async function invoke(cmd, args) {
    const request = JSON.stringify({ cmd: String(cmd), args: args === undefined || args === null ? {} : args });
    const text = await post('lirra', request);
    const answer = JSON.parse(text);
    if (answer.ok) return answer.value;
    throw answer.error;
  }

  // Listeners by id; the native side sends each event once and it is handed
  // to every listener of that name, in the order they were added.
  const listeners = new Map();
  let nextListener = 1;

  async function listen(event, handler) {
    const name = String(event);
    const id = nextListener++;
    listeners.set(id, { name, handler });
    try {
      await invoke('plugin:event|listen', { event: name, handler: id });
    } catch (err) {
      listeners.delete(id);
      throw err;
    }
    return () => {
      if (listeners.delete(id)) invoke('plugin:event|unlisten', { event: name, eventId: id }).catch(() => {});
    };
  }

  function deliver(name, payload) {
    for (const [id, entry] of Array.from(listeners)) {
      if (entry.name !== name) continue;
      try {
        entry.handler({ event: name, id, payload });
      } catch (err) {
        (window.reportError || console.error)(err);
      }
    }
  }
  Object.defineProperty(window, '__LIRRA_DELIVER__', { value: deliver });

  const bridge = {
    invoke,
    listen,
    open: (options) => invoke('plugin:dialog|open', { options: options || {} }),
    save: (options) => invoke('plugin:dialog|save', { options: options || {} }),
    openUrl: (url) => invoke('plugin:opener|open_url', { url: String(url) }).then(() => undefined),
    convertFileSrc: (path) =>
      'http://asset.localhost/' + encodeURIComponent(String(path)) + '?token=' + TOKEN,
  };
  Object.defineProperty(window, '__LIRRA__', { value: Object.freeze(bridge) });

  if (!AUTOMATION) return;

  // Test doors, present only when the program was started for automation.
  const errors = [];
  window.addEventListener('error', (e) => {
    errors.push({ kind: 'error', message: String(e.message), source: String(e.filename || ''), line: e.lineno || 0 });
  });
  window.addEventListener('unhandledrejection', (e) => {
    const r = e.reason;
    errors.push({ kind: 'unhandledrejection', message: String(r && r.message !== undefined ? r.message : r) });
  });
  document.addEventListener(
    'securitypolicyviolation',
    (e) => {
      errors.push({
        kind: 'securitypolicyviolation',
        message: String(e.violatedDirective) + ' ' + String(e.blockedURI),
      });
    },
    true,
  );
  const ask = async (message) => JSON.parse(await post('lirraTest', JSON.stringify(message)));
  Object.defineProperty(window, '__LIRRA_TEST__', {
    value: Object.freeze({
      errors: () => errors.slice(),
      drop: (paths) => ask({ door: 'drop', paths }),
      answerDialogs: (answers) => ask({ door: 'dialogs', answers }),
      assetLog: () => ask({ door: 'asset_log' }),
    }),
  });
})();
