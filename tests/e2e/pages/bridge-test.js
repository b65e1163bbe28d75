// Shared by the test pages. Captured first, so a page that patches JSON or
// fetch for a forgery still reports faithfully.
const T = (() => {
  const stringify = JSON.stringify;
  const doFetch = fetch.bind(window);
  const report = (key, value) => doFetch('/report', { method: 'POST', body: stringify({ key, value }) });
  // Every call ends as {ok: true|false|null, value}; null means it never settled.
  const settle = (promise, ms = 30000) => new Promise((resolve) => {
    const timer = setTimeout(() => resolve({ ok: null, value: 'no answer' }), ms);
    promise.then(
      (v) => { clearTimeout(timer); resolve({ ok: true, value: v }); },
      (e) => { clearTimeout(timer); resolve({ ok: false, value: e instanceof Error ? 'Error: ' + e.message : e }); });
  });
  const call = (name, args, ms) => {
    try {
      return settle(window.__kestro.invoke(name, args), ms);
    } catch (e) {
      return Promise.resolve({ ok: false, value: 'threw: ' + e });
    }
  };
  const argsOf = (c) => (c.raw ? new Uint8Array(c.raw) : c.args);
  const run = async (calls) => {
    const out = [];
    for (const c of calls) {
      if (c.parallel) out.push(await Promise.all(c.parallel.map((p) => call(p.name, argsOf(p)))));
      else out.push(await call(c.name, argsOf(c)));
    }
    return out;
  };
  const ready = () => new Promise((r) => (document.readyState === 'complete' ? r() : addEventListener('load', () => r())));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  return { report, settle, call, run, ready, sleep, stringify };
})();
