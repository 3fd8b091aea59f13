// A stand-in Identity v3 + Networking v2.0 service on 127.0.0.1 port 0 for
// tolvane in mode "real" with auth_method "token": token validation with a
// catalog, and the floating IP list, read and update calls. As Networking
// does, a port holds at most one floating IP: putting a second one on it
// answers 409 FloatingIPPortAlreadyAssociated. Floating IPs of any project
// can be seeded; the listing filters by project as Networking's does.
import { createServer } from 'node:http';

export async function startFakeCloud({ token = 'fake-cloud-token', projectID = 'fake-project' } = {}) {
  const fips = new Map(); // id -> {id, floating_ip_address, port_id, project_id}
  let base = '';

  const neutronError = (res, status, type, message) => {
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ NeutronError: { type, message, detail: '' } }));
  };
  const reply = (res, status, body, headers = {}) => {
    res.writeHead(status, { 'Content-Type': 'application/json', ...headers });
    res.end(JSON.stringify(body));
  };

  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      const url = new URL(req.url, 'http://127.0.0.1');
      if (req.headers['x-auth-token'] !== token) {
        return reply(res, 401, { error: { code: 401, title: 'Unauthorized', message: 'The request requires authentication.' } });
      }
      if (req.method === 'GET' && url.pathname === '/v3/auth/tokens') {
        if (req.headers['x-subject-token'] !== token) return reply(res, 404, { error: { code: 404, title: 'Not Found', message: 'token' } });
        const now = new Date();
        return reply(res, 200, {
          token: {
            issued_at: now.toISOString(),
            expires_at: new Date(now.getTime() + 3600_000).toISOString(),
            project: { id: projectID, name: projectID, domain: { id: 'default', name: 'Default' } },
            catalog: [{
              type: 'network', name: 'neutron',
              endpoints: [{ interface: 'public', region: 'RegionOne', region_id: 'RegionOne', url: `${base}/net` }],
            }],
          },
        }, { 'X-Subject-Token': token });
      }
      const list = url.pathname === '/net/v2.0/floatingips';
      const one = url.pathname.match(/^\/net\/v2\.0\/floatingips\/([^/]+)$/);
      if (req.method === 'GET' && list) {
        const q = url.searchParams;
        const match = (f) => ['floating_ip_address', 'port_id', 'project_id'].every((k) => {
          const want = q.getAll(k);
          return want.length === 0 || want.includes(f[k] ?? '');
        });
        const marker = q.get('marker') ?? '';
        const limit = Number(q.get('limit') ?? 0);
        let out = [...fips.values()].filter(match).sort((a, b) => (a.id < b.id ? -1 : 1)).filter((f) => f.id > marker);
        if (limit > 0) out = out.slice(0, limit);
        return reply(res, 200, { floatingips: out });
      }
      if (one) {
        const f = fips.get(decodeURIComponent(one[1]));
        if (!f) return neutronError(res, 404, 'FloatingIPNotFound', `Floating IP ${one[1]} could not be found`);
        if (req.method === 'GET') return reply(res, 200, { floatingip: f });
        if (req.method === 'PUT') {
          let port;
          try {
            port = JSON.parse(body).floatingip.port_id;
          } catch {
            return neutronError(res, 400, 'HTTPBadRequest', 'Expected {"floatingip": {"port_id": ...}}.');
          }
          if (port !== null && [...fips.values()].some((o) => o.id !== f.id && o.port_id === port)) {
            return neutronError(res, 409, 'FloatingIPPortAlreadyAssociated',
              `Cannot associate floating IP ${f.floating_ip_address} (${f.id}) with port ${port}, as that fixed IP already has a floating IP on external network ext.`);
          }
          f.port_id = port;
          return reply(res, 200, { floatingip: f });
        }
      }
      return neutronError(res, 404, 'HTTPNotFound', 'The resource could not be found.');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  base = `http://127.0.0.1:${server.address().port}`;
  return {
    identityURL: `${base}/v3`,
    token,
    projectID,
    add(id, address, { port = null, project = projectID } = {}) {
      fips.set(id, { id, floating_ip_address: address, port_id: port, project_id: project });
    },
    setPort(id, port) { fips.get(id).port_id = port; },
    portOf(id) { return fips.get(id)?.port_id ?? null; },
    close() { return new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }); },
  };
}
