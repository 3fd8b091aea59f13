// The figures of the busy store (fixture/seed_busy.cpp) in Chromium against
// the real tolvane, where one screen could contradict itself: an estimate for
// a queue nobody works on, two pass shares of one run, a pace of 0 for a run
// of 285 addresses, a finished address called queued.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { busyPage } from './lib/busy_console.mjs';

let page;
const { visit } = busyPage((p) => { page = p; });

const text = (sel) => page.$eval(sel, (el) => el.innerText.replace(/\s+/g, ' ').trim());

test('the overview gives no time left while nothing is in work', async () => {
  await visit('/overview');
  const progress = await text('#overview-progress');
  // Every validator of the busy store is unreachable: 12 345 wait, none moves.
  assert.match(progress, /· в работе 0 · в очереди 12[\u00a0 ]345$/);
  assert.equal(progress.includes('осталось'), false, progress);
});

test("a run's pass share reads the same in its select and in its tiles, and its pace is not 0", async () => {
  for (const run of [1, 2]) {
    await visit(`/analytics?run=${run}`);
    const option = await page.$eval('#an-filter select[name=run]', (s) => s.selectedOptions[0].textContent);
    const tile = (label) => page.$eval(`#an-kpis`, (k, l) => {
      const t = [...k.querySelectorAll('.an-tile')].find((x) => x.querySelector('.an-tile-label').textContent === l);
      return { value: t.querySelector('.an-tile-value').textContent, desc: t.querySelector('.an-tile-desc').textContent };
    }, label);
    const share = /(\d+)% pass$/.exec(option)[1];
    const pass = await tile('pass');
    assert.equal(/^(\d+)% адресов/.exec(pass.desc)[1], share, `run ${run}: "${option}" against the tile "${pass.desc}"`);
    // The select counts every address of the run, the tiles those with a
    // verdict: the tile says which are left out.
    const inRun = Number(/· ([\d\u00a0]+) адр\./.exec(option)[1].replace(/\u00a0/g, ''));
    const addresses = await tile('Адресов');
    const shown = Number(addresses.value.replace(/\s/g, ''));
    if (shown !== inRun) assert.match(addresses.desc, new RegExp(`; ${inRun - shown} отменённых не входят$`), `run ${run}`);
    const duration = await tile('Длительность');
    assert.doesNotMatch(duration.desc, /^0 адр\./, `run ${run}: ${JSON.stringify(duration)}`);
    assert.doesNotMatch(duration.value, /^меньше минуты$/, `run ${run}: ${JSON.stringify(duration)}`);
  }
});

test('the history of a finished address does not call it queued', async () => {
  for (const ip of ['198.51.100.4', '198.51.100.6', '203.0.113.9']) {
    await visit(`/registry/${ip}`);
    const pill = await text('h1 a.pill');
    const [state, where] = pill.split(' · ');
    const finished = ['done', 'failed', 'occupied'].includes(state);
    assert.equal(where, finished ? 'проверка завершена' : state === 'queued' ? 'в очереди' : 'в работе', `${ip}: ${pill}`);
    assert.match(await text('main .hint'), /^впервые поставлен в очередь: .* · последний раз поставлен в очередь: /);
  }
});
