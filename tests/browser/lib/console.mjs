// Starts the built console (quessel) in front of a given tolvane URL on a free
// loopback port, and signs a browser context in.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const USER = 'admin';
export const PASSWORD = 'browser-test-pass';

export async function freePort() {
  const srv = createServer();
  await new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve));
  const { port } = srv.address();
  await new Promise((resolve) => srv.close(resolve));
  return port;
}

export async function waitForHTTP(url, child, deadlineMs = 15000) {
  const until = Date.now() + deadlineMs;
  while (Date.now() < until) {
    if (child.exitCode !== null) throw new Error(`the program exited with ${child.exitCode}`);
    try {
      const res = await fetch(url);
      if (res.status === 200) return;
    } catch (err) { /* not listening yet */ }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(url + ' did not answer');
}

// startConsole(tolvaneURL) → { url, stop }
export async function startConsole(tolvaneURL, { token = 'admin-token' } = {}) {
  const bin = process.env.HALVORN_BIN_QUESSEL;
  if (!bin) throw new Error('HALVORN_BIN_QUESSEL is not set');
  const dir = mkdtempSync(join(tmpdir(), 'halvorn-quessel-'));
  const port = await freePort();
  const config = join(dir, 'quessel.yaml');
  writeFileSync(config, `server:\n  listen_addr: "127.0.0.1:${port}"\ntolvane:\n  base_url: "${tolvaneURL}"\n`);
  const child = spawn(bin, ['-config', config], {
    env: {
      PATH: process.env.PATH,
      QUESSEL_TOLVANE_TOKEN: token,
      QUESSEL_USERNAME: USER,
      QUESSEL_PASSWORD: PASSWORD,
      QUESSEL_SESSION_SECRET: 'browser-test-session-secret-0123456789',
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const url = `http://127.0.0.1:${port}`;
  try {
    await waitForHTTP(url + '/login', child);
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

// Signs `page` in through the login form.
export async function signIn(page, consoleURL) {
  await page.goto(consoleURL + '/login');
  await page.fill('input[name=username]', USER);
  await page.fill('input[name=password]', PASSWORD);
  await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
}
