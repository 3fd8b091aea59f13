// Starts the built tolvane on a store file that the seed program filled with
// finished runs, with the in-memory cloud and nothing queued at start.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { freePort, waitForHTTP } from './console.mjs';

export async function startSeededTolvane(adminToken) {
  const bin = process.env.HALVORN_BIN_TOLVANE;
  const seed = process.env.HALVORN_BIN_BROWSER_SEED_RUNS;
  if (!bin || !seed) throw new Error('HALVORN_BIN_TOLVANE and HALVORN_BIN_BROWSER_SEED_RUNS must be set');
  const dir = mkdtempSync(join(tmpdir(), 'halvorn-tolvane-'));
  const db = join(dir, 'tolvane.db');
  execFileSync(seed, [db]);
  const port = await freePort();
  const config = join(dir, 'tolvane.yaml');
  writeFileSync(config, [
    'server:', `  listen_addr: "127.0.0.1:${port}"`,
    'database:', `  path: "${db}"`,
    'openstack:', '  mode: mock',
    'targets:', '  web:', '    - https://a.example/',
    'ip_addresses: []', '',
  ].join('\n'));
  const child = spawn(bin, ['-config', config], {
    env: { PATH: process.env.PATH, TOLVANE_ADMIN_TOKEN: adminToken, TOLVANE_AGENT_TOKEN: 'agent-token' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const url = `http://127.0.0.1:${port}`;
  try {
    await waitForHTTP(url + '/healthz', child);
  } catch (err) {
    child.kill('SIGKILL');
    rmSync(dir, { recursive: true, force: true });
    throw new Error(err.message + '\n' + output);
  }
  return {
    url,
    output: () => output,
    async stop() {
      if (child.exitCode === null) {
        const done = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGTERM');
        await done;
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
