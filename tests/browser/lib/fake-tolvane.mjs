// A scripted stand-in for tolvane's admin API on 127.0.0.1 port 0: each route
// (method and path, the query not matched) answers as the test set it, with
// an optional delay, and every request is logged.
import { createServer } from 'node:http';

export async function startFakeTolvane() {
  const routes = new Map();
  const log = [];
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    log.push({ method: req.method, path: url.pathname, query: url.search.slice(1), target: req.url });
    const r = routes.get(req.method + ' ' + url.pathname);
    if (!r) {
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
      res.end('404 page not found\n');
      return;
    }
    const reply = typeof r === 'function' ? r(url) : r;
    const send = () => {
      if (reply.close) {
        req.socket.destroy();
        return;
      }
      const headers = { ...(reply.headers || {}) };
      const body = reply.body === undefined ? '' : reply.body;
      if (body !== '') headers['Content-Type'] = reply.contentType || 'application/json';
      res.writeHead(reply.status || 200, headers);
      res.end(typeof body === 'string' || Buffer.isBuffer(body) ? body : JSON.stringify(body));
    };
    if (reply.delay) setTimeout(send, reply.delay);
    else send();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    // reply: {status, body (text, Buffer or a value sent as JSON), contentType,
    // headers, delay (ms), close (drop the connection)}, or a function of the
    // request URL giving one.
    script(method, path, reply) { routes.set(method + ' ' + path, reply); },
    requests() { return log.slice(); },
    async close() {
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
