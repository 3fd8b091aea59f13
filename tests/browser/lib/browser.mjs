// Launches Debian's chromium headless through playwright-core, with a fresh profile and every
// background service off, so a test browser sends nothing beyond the pages it is given.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

// chromium.sh starts HALVORN_CHROMIUM (default /usr/bin/chromium) without the right to raise
// its own threads' priority, so that a browser test does not starve the tests beside it.
const executablePath = join(dirname(fileURLToPath(import.meta.url)), 'chromium.sh');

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
