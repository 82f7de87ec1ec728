// A page of the same shape and weight as a built-in page: a status line the shell can update.
window.tovanStatus = (message, isError) => {
  const text = message ? String(message) : '';
  const split = text.indexOf('\n\n');
  const status = document.getElementById('status');
  const detail = document.getElementById('detail');
  status.textContent = split < 0 ? text : text.slice(0, split);
  status.className = isError ? 'error' : '';
  detail.hidden = split < 0;
  detail.textContent = split < 0 ? '' : text.slice(split + 2);
  document.getElementById('retry').hidden = !isError;
};
document.getElementById('retry').addEventListener('click', () => {
  location.href = 'index.html?retry=1&t=' + Date.now();
});
