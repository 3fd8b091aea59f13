// Launches Debian's chromium headless through playwright-core, with a fresh profile and every
// background service off, so a test browser sends nothing beyond the pages it is given.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const executablePath = process.env.HALVORN_CHROMIUM || '/usr/bin/chromium';

// launch() returns { context, close }: a persistent context on a new user-data folder, which
// close() removes again. `options` go to the context (javaScriptEnabled: false for pages
// without script).
export async function launch(options = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'halvorn-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    ...options,
    executablePath,
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
  return {
    context,
    async close() {
      await context.close().catch(() => {});
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
