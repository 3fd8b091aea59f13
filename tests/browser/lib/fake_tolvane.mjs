// A fake tolvane for browser tests: an HTTP server on 127.0.0.1 that answers each
// "METHOD path" as the test scripted it (status, JSON body, delay) and logs every request
// with its body.
import { createServer } from 'node:http';

// `port` 0 takes a free one; a given port lets a test bring a closed fake back where it was.
export async function startFakeTolvane({ port = 0 } = {}) {
  const routes = new Map();
  const requests = [];
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const entry = { method: req.method, path: url.pathname, query: url.search.slice(1), target: req.url, headers: req.headers, body: '' };
    requests.push(entry);
    req.setEncoding('utf8');
    req.on('data', (chunk) => { entry.body += chunk; });
    req.on('end', () => answer(req, res, url));
  });
  const answer = (req, res, url) => {
    const route = routes.get(`${req.method} ${url.pathname}`);
    // A function reply is asked anew for each request (its URL and its number on the route).
    const reply = typeof route === 'function' ? route(url, requests.filter((r) => r.path === url.pathname).length) : route;
    const send = () => {
      if (!reply) {
        res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
        res.end('404 page not found\n');
        return;
      }
      const raw = typeof reply.body === 'string' || Buffer.isBuffer(reply.body);
      const body = raw ? reply.body : JSON.stringify(reply.body);
      res.writeHead(reply.status ?? 200, { 'Content-Type': reply.contentType ?? 'application/json', ...reply.headers });
      res.end(body);
    };
    if (reply?.delayMs) setTimeout(send, reply.delayMs);
    else send();
  };
  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    // script('GET', '/api/v1/admin/status', { status, body, delayMs, contentType, headers }),
    // or a function of (url, n) giving such a reply, n counting the requests to that path so
    // far. A body that is not a text or a Buffer is sent as JSON.
    script(method, path, reply) {
      routes.set(`${method} ${path}`, reply);
    },
    async close() {
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
