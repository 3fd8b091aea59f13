// Starts the built tolvane on a store file that a seed program filled: by
// default browser_seed_runs (finished runs, nothing queued at start), or the
// one named, with the in-memory cloud.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { binary, freePort, startProgram } from './programs.mjs';

export async function startSeededTolvane(adminToken, seeder = 'browser_seed_runs') {
  const seeded = mkdtempSync(join(tmpdir(), 'halvorn-seeded-'));
  const db = join(seeded, 'tolvane.db');
  execFileSync(binary(seeder), [db]);
  const port = await freePort();
  const url = `http://127.0.0.1:${port}`;
  const config = [
    'server:', `  listen_addr: "127.0.0.1:${port}"`,
    'database:', `  path: "${db}"`,
    'openstack:', '  mode: mock',
    'targets:', '  web:', '    - https://127.0.0.1/',
    'ip_addresses: []', '',
  ].join('\n');
  const proc = await startProgram({
    bin: binary('tolvane'),
    name: 'tolvane.yaml',
    config,
    env: { PATH: process.env.PATH, TOLVANE_ADMIN_TOKEN: adminToken, TOLVANE_AGENT_TOKEN: 'browser-test-agent-token' },
    url: `${url}/healthz`,
  });
  return {
    url,
    async stop() {
      const status = await proc.stop();
      rmSync(seeded, { recursive: true, force: true });
      return status;
    },
  };
}
