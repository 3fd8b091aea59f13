// Starting the built programs for browser tests: a free loopback port, a temporary
// configuration file, the process with its output collected, and a stop that waits for it.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

// A port below the kernel's ephemeral range (32768 on), picked at random and found free. A port
// the kernel hands out for port 0 is handed out again to the next asker once closed, so two tests
// started side by side could both be given it; and every server of the other tests listens on
// port 0. Bounded: fails after 200 ports that were all taken.
export async function freePort() {
  for (let i = 0; i < 200; i++) {
    const port = 20000 + Math.floor(Math.random() * 12000);
    const srv = createServer();
    const ok = await new Promise((resolve) => {
      srv.once('error', () => resolve(false));
      srv.listen(port, '127.0.0.1', () => resolve(true));
    });
    if (ok) {
      await new Promise((resolve) => srv.close(resolve));
      return port;
    }
  }
  throw new Error('no free loopback port between 20000 and 32000');
}

export function binary(target) {
  const path = process.env[`HALVORN_BIN_${target.toUpperCase()}`];
  if (!path) throw new Error(`HALVORN_BIN_${target.toUpperCase()} is not set (run the test through ctest)`);
  return path;
}

// Starts `bin -config <dir>/<name>` with `config` written there and `env` as the whole
// environment. Resolves once `url` answers (any status).
export async function startProgram({ bin, name, config, env, url }) {
  const dir = mkdtempSync(join(tmpdir(), `halvorn-${name}-`));
  const path = join(dir, name);
  writeFileSync(path, config);
  const child = spawn(bin, ['-config', path], { cwd: dir, env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const deadline = Date.now() + 60_000;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`${name}: exited early:\n${output}`);
    try {
      // Bounded: a program that takes the connection and never answers fails the start below.
      await fetch(url, { redirect: 'manual', signal: AbortSignal.timeout(10_000) });
      break;
    } catch {
      if (Date.now() > deadline) throw new Error(`${name}: not answering at ${url}:\n${output}`);
      await new Promise((r) => setTimeout(r, 50));
    }
  }
  return {
    dir,
    output: () => output,
    // SIGTERM, then the exit status; the folder is removed. A program still running a minute
    // after the SIGTERM is killed, and the stop fails naming it.
    async stop() {
      if (child.exitCode === null) child.kill('SIGTERM');
      let timer;
      const late = new Promise((resolve) => { timer = setTimeout(() => resolve(null), 60_000); });
      const status = await Promise.race([exited, late]);
      clearTimeout(timer);
      if (status === null) child.kill('SIGKILL');
      const ended = status ?? await exited;
      rmSync(dir, { recursive: true, force: true });
      if (status === null) throw new Error(`${name}: still running 60 s after SIGTERM:\n${output}`);
      return ended;
    },
  };
}

export const credentials = { user: 'operator', password: 'browser-test-pass' };

// Starts quessel against `tolvaneURL` on a free loopback port; `timeout` is its time limit for
// one call to tolvane, in seconds.
export async function startQuessel({ tolvaneURL, token = 'admin-token', poll = 1, timeout = 5 }) {
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const config = [
    'server:',
    `  listen_addr: "127.0.0.1:${port}"`,
    'tolvane:',
    `  base_url: "${tolvaneURL}"`,
    `  timeout_seconds: ${timeout}`,
    'overview:',
    `  poll_interval_seconds: ${poll}`,
    '',
  ].join('\n');
  const env = {
    PATH: process.env.PATH,
    QUESSEL_TOLVANE_TOKEN: token,
    QUESSEL_USERNAME: credentials.user,
    QUESSEL_PASSWORD: credentials.password,
    QUESSEL_SESSION_SECRET: 'browser-test-session-secret',
  };
  const proc = await startProgram({ bin: binary('quessel'), name: 'quessel.yaml', config, env, url: `${base}/login` });
  return { ...proc, base };
}

// Logs in through the form (any earlier session dropped) and waits for the page it
// leads to.
export async function logIn(page, base, next = '/overview') {
  await page.context().clearCookies();
  await page.goto(`${base}${next}`);
  await page.fill('input[name=username]', credentials.user);
  await page.fill('input[name=password]', credentials.password);
  await Promise.all([page.waitForURL(`${base}${next}`), page.click('button[type=submit]')]);
}

// Starts the built tolvane from the shipped configuration on a free loopback port, with its
// database in the run's own folder and no check target outside this machine.
export async function startTolvane({ token, agentToken = 'browser-test-agent-token' }) {
  const { readFileSync } = await import('node:fs');
  const port = await freePort();
  const url = `http://127.0.0.1:${port}`;
  const config = readFileSync(new URL('../../../configs/tolvane.yaml', import.meta.url), 'utf8')
    .replace(/listen_addr: "[^"]*"/, `listen_addr: "127.0.0.1:${port}"`)
    .replace(/^(\s*path:).*$/m, '$1 tolvane.db')
    .replaceAll('https://example.com/', 'https://127.0.0.1/');
  if (!config.includes(`127.0.0.1:${port}`)) throw new Error('tolvane.yaml: no listen_addr to replace');
  const proc = await startProgram({
    bin: binary('tolvane'),
    name: 'tolvane.yaml',
    config,
    env: { PATH: process.env.PATH, TOLVANE_ADMIN_TOKEN: token, TOLVANE_AGENT_TOKEN: agentToken },
    url: `${url}/healthz`,
  });
  // One admin call: the parsed JSON reply (null for an empty body).
  const api = async (method, path, body) => {
    const reply = await fetch(`${url}/api/v1/admin${path}`, {
      method,
      headers: { Authorization: `Bearer ${token}`, ...(body ? { 'Content-Type': 'application/json' } : {}) },
      body: body ? JSON.stringify(body) : undefined,
    });
    const text = await reply.text();
    if (reply.status >= 300) throw new Error(`${method} ${path}: ${reply.status} ${text}`);
    return text ? JSON.parse(text) : null;
  };
  return { ...proc, url, api };
}
