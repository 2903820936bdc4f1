// The one socket to the host: opened with the page's token, opened again a
// second after it closes, for as long as the page is open.

function takeToken() {
  const query = new URLSearchParams(location.search);
  const token = query.get('token') || '';
  // The token stays in memory and in the host's cookie, not in the address
  // bar (nor in history, bookmarks or a shared screen).
  if (query.has('token')) {
    query.delete('token');
    const rest = query.toString();
    history.replaceState(history.state, '', location.pathname + (rest ? `?${rest}` : '') + location.hash);
  }
  return token;
}

const token = takeToken();
let socket = null;

// `received(message)` for each message of the host, `lost()` each time the
// socket closes.
export function connect({ received, lost }) {
  const opened = new WebSocket(`${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/socket?token=${encodeURIComponent(token)}`);
  socket = opened;
  opened.onmessage = (event) => received(JSON.parse(event.data));
  opened.onclose = () => {
    if (socket !== opened) return;
    lost();
    setTimeout(() => connect({ received, lost }), 1000);
  };
}

// Dropped while the socket is not open: the host sends the whole state anew
// on the next connection.
export function send(message) {
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
}
