// Link routing of the shell component. A capture listener on window in the
// private world runs before any listener the page can add, and page script
// cannot stop it.
window.addEventListener('click', (e) => {
  let el = e.target;
  while (el && !(el.nodeType === 1 && el.matches('a'))) el = el.parentElement;
  if (!el) return;
  const href = el.href;
  if (typeof href !== 'string' || href === '' || el.target !== '_blank') return;
  if (!/^(https?:\/\/|mailto:|tel:)/.test(href)) return;
  e.preventDefault();
  // Refused on a foreign page by the host's check, so nothing opens there.
  send('shell.open', JSON.stringify({ url: href }), null).catch(() => {});
}, true);
