// The console in front of a scripted tolvane, with a browser: what most console tests start
// with. `script(tolvane)` scripts the fake before the console starts.
import { launch } from './browser.mjs';
import { startFakeTolvane } from './fake_tolvane.mjs';
import { startQuessel } from './programs.mjs';

export async function startFakeConsole({ script = () => {}, poll = 1 } = {}) {
  const tolvane = await startFakeTolvane();
  script(tolvane);
  const quessel = await startQuessel({ tolvaneURL: tolvane.url, poll });
  const browser = await launch();
  return {
    tolvane,
    quessel,
    browser,
    // Closes the browser, stops the console and the fake; the console's exit status.
    async stop() {
      await browser.close();
      const status = await quessel.stop();
      await tolvane.close();
      return status;
    },
  };
}
