// A relay on 127.0.0.1 between the console and a real tolvane, for the faults a
// running tolvane does not show on its own: cut (nothing listens, so a connect
// is refused), slowed (every answer held back), or one path answering 500.
import { createServer, request } from 'node:http';

import { freePort } from './programs.mjs';

export async function startRelay(targetURL) {
  const target = new URL(targetURL);
  const port = await freePort();
  const state = { delayMs: 0, failing: new Map() };
  const sockets = new Set();
  const server = createServer((req, res) => {
    const path = req.url.split('?')[0];
    const answer = () => {
      const fail = state.failing.get(`${req.method} ${path}`);
      if (fail) {
        req.resume();
        res.writeHead(fail.status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ error: fail.error }));
        return;
      }
      const out = request(
        { host: target.hostname, port: target.port, method: req.method, path: req.url, headers: req.headers },
        (up) => {
          res.writeHead(up.statusCode, up.headers);
          up.pipe(res);
        },
      );
      out.on('error', () => res.destroy());
      req.pipe(out);
    };
    if (state.delayMs > 0) setTimeout(answer, state.delayMs);
    else answer();
  });
  server.keepAliveTimeout = 1000;
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  const listen = () => new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => {
      server.off('error', reject);
      resolve();
    });
  });
  await listen();
  return {
    url: `http://127.0.0.1:${port}`,
    // Stops listening and drops every open connection: tolvane is gone.
    async cut() {
      const closed = new Promise((resolve) => server.close(resolve));
      for (const s of sockets) s.destroy();
      await closed;
    },
    // Listens again on the same port.
    async restore() {
      await listen();
    },
    // Holds every answer back by `ms` (0: none).
    slow(ms) {
      state.delayMs = ms;
    },
    // `METHOD /path` answers `status` with `error` until healed.
    fail(what, status = 500, error = 'store closed') {
      state.failing.set(what, { status, error });
    },
    heal() {
      state.failing.clear();
    },
    async stop() {
      for (const s of sockets) s.destroy();
      if (server.listening) await new Promise((resolve) => server.close(resolve));
    },
  };
}
