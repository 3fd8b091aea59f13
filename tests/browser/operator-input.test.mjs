// What an operator types is never lost, and nothing the console did not read
// is shown as data: Chromium against the built tolvane on the in-memory cloud,
// reached through a relay that the tests cut (nothing listens), slow down or
// make fail one read. Judged by what the page shows: field values, the banner
// and the sidebar's link, which controls are drawn.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { launch } from './lib/browser.mjs';
import { tolvaneLink } from './lib/look.mjs';
import { logIn, startQuessel, startTolvane } from './lib/programs.mjs';
import { startRelay } from './lib/relay.mjs';

const token = 'browser-test-admin-token';
let tolvane, relay, quessel, browser, page;

async function waitFor(what, cond, ms = 15_000) {
  const deadline = Date.now() + ms;
  while (!(await cond())) {
    if (Date.now() > deadline) throw new Error(`not in time: ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

before(async () => {
  tolvane = await startTolvane({ token });
  relay = await startRelay(tolvane.url);
  quessel = await startQuessel({ tolvaneURL: relay.url, token, poll: 1 });
  browser = await launch();
  page = await browser.context.newPage();
  await page.emulateMedia({ reducedMotion: 'reduce' });
  await logIn(page, quessel.base, '/ips');
});

after(async () => {
  await browser?.close();
  const q = await quessel?.stop();
  await relay?.stop();
  const t = await tolvane?.stop();
  assert.deepEqual(q, { code: 0, signal: null }, quessel?.output());
  assert.deepEqual(t, { code: 0, signal: null }, tolvane?.output());
});

// The banner as shown: its text and whether it is drawn as a warning or an error.
const banner = () => page.evaluate(() => {
  const a = document.querySelector('#error-banner .alert');
  if (!a || a.getClientRects().length === 0) return { text: '', kind: '' };
  return { text: a.textContent, kind: a.classList.contains('alert-warning') ? 'warning' : 'error' };
});

// The sidebar's link to tolvane as drawn: its text and whether its dot shows
// the danger colour.
const link = async () => {
  const { text, red } = await tolvaneLink(page);
  return { text, red };
};

// Waits until the link is drawn as `want`: htmx puts the new element's text
// in at once and its classes a moment later (its settle step), so one look
// right after a swap may catch the text without the colour.
async function linkIs(want) {
  let got;
  try {
    await waitFor(`the link ${JSON.stringify(want)}`, async () => {
      got = await link();
      return got.text === want.text && got.red === want.red;
    }, 5_000);
  } catch {
    assert.deepEqual(got, want);
  }
}

const queued = async (prefix) => (await tolvane.api('GET', `/ips?q=${prefix}&limit=100`)).items.map((i) => i.IPAddress).sort();

test('a list with one entry that is no address: nothing is queued, the text stays, the entry is named with its line', async () => {
  await page.goto(quessel.base + '/ips');
  const typed = '203.0.113.5\n203.0.113.6\n100.64.30.x';
  await page.fill('textarea[name=addresses]', typed);
  await page.click('text=Добавить / перепроверить');
  await waitFor('the banner', async () => (await banner()).text !== '');
  assert.deepEqual(await banner(), {
    text: 'Ничего не отправлено: запись не является IP-адресом — строка 3: «100.64.30.x». Исправьте их и отправьте список снова.',
    kind: 'warning',
  });
  assert.equal(await page.inputValue('textarea[name=addresses]'), typed);
  assert.deepEqual(await queued('203.0.113.'), []);
  // Mended, the same list goes through and the text area empties.
  await page.fill('textarea[name=addresses]', '203.0.113.5\n203.0.113.6\n203.0.113.7');
  await page.click('text=Добавить / перепроверить');
  await waitFor('the text area emptied', async () => (await page.inputValue('textarea[name=addresses]')) === '');
  assert.deepEqual(await queued('203.0.113.'), ['203.0.113.5', '203.0.113.6', '203.0.113.7']);
  assert.equal((await banner()).text, '');
});

test('tolvane gone: a submit keeps its text, the banner and the sidebar say so in words; back, it goes through', async () => {
  await page.goto(quessel.base + '/ips');
  assert.deepEqual(await link(), { text: 'tolvane', red: false });
  await relay.cut();
  try {
    await page.fill('textarea[name=addresses]', '198.51.100.77');
    await page.click('text=Добавить / перепроверить');
    await waitFor('the banner', async () => (await banner()).text !== '');
    const b = await banner();
    assert.equal(b.kind, 'error');
    assert.equal(b.text, 'tolvane недоступен: соединение отклонено (tolvane не запущен или слушает другой адрес)');
    assert.equal(await page.inputValue('textarea[name=addresses]'), '198.51.100.77');
    // The same answer tells the sidebar.
    await linkIs({ text: 'tolvane · нет связи', red: true });
  } finally {
    await relay.restore();
  }
  await page.click('text=Добавить / перепроверить');
  await waitFor('the text area emptied', async () => (await page.inputValue('textarea[name=addresses]')) === '');
  assert.deepEqual(await queued('198.51.100.77'), ['198.51.100.77']);
  assert.equal((await banner()).text, '');
  await linkIs({ text: 'tolvane', red: false });
  // The cause went to the console's log, once, with what to check.
  const lines = quessel.output().split('\n').filter((l) => l.includes('tolvane unreachable'));
  assert.equal(lines.length, 1, quessel.output());
  assert.match(lines[0], /connection refused/);
  assert.equal(quessel.output().split('\n').filter((l) => l.includes('tolvane answers again')).length, 1);
});

test('a create form keeps its fields until tolvane accepted the change', async () => {
  // `shows`: the new row, once tolvane has it.
  const cases = [
    { path: '/validators', fields: { validator_id: 'validator-9', os_port_id: 'port-9' }, button: 'Добавить', shows: '#validators-table-wrap td:text-is("validator-9")' },
    { path: '/sites', fields: { index: '7', site_id: 'site-seven' }, button: 'Добавить', shows: '#sites-table-wrap input[name=site_id][value="site-seven"]' },
    { path: '/targets', fields: { name: 'mirrors', targets: 'https://127.0.0.1/a\nhttps://127.0.0.1/b' }, button: 'Создать', shows: '#targets-table-wrap :text-is("mirrors")' },
    // Drawn once a target group exists (the one just made).
    { path: '/check-types', fields: { name: 'tcp-mirrors' }, button: 'Создать', shows: '#checktypes-table-wrap td:text-is("tcp-mirrors")' },
  ];
  for (const c of cases) {
    await page.goto(quessel.base + c.path);
    for (const [name, value] of Object.entries(c.fields)) await page.fill(`[name=${name}]`, value);
    await relay.cut();
    try {
      await page.click(`button:text-is("${c.button}")`);
      await waitFor(`${c.path}: the banner`, async () => (await banner()).text !== '');
      for (const [name, value] of Object.entries(c.fields)) {
        assert.equal(await page.inputValue(`form [name=${name}]`), value, `${c.path}: ${name} after a failed create`);
      }
    } finally {
      await relay.restore();
    }
    await page.click(`button:text-is("${c.button}")`);
    await waitFor(`${c.path}: the new row`, async () => (await page.locator(c.shows).count()) > 0 && (await banner()).text === '');
    for (const name of Object.keys(c.fields)) assert.equal(await page.inputValue(`form [name=${name}]`), '', `${c.path}: ${name} after the create`);
  }
});

// The settings panels drawn: for each, whether it shows a save button, and the
// text of its alert.
const panels = () => page.evaluate(() => [...document.querySelectorAll('#settings-form-wrap > section.panel')].map((p) => {
  const save = [...p.querySelectorAll('button[type=submit]')].filter((b) => b.getClientRects().length > 0);
  const alert = p.querySelector('.read-failed');
  return { id: p.id, save: save.length, alert: alert && alert.getClientRects().length ? alert.textContent : '' };
}));

test('a settings panel whose read failed shows why and nothing that can be saved', async () => {
  relay.fail('GET /api/v1/admin/config/subnets');
  try {
    await page.goto(quessel.base + '/settings');
    const got = await panels();
    const subnets = got.find((p) => p.id === 'subnet-settings-panel');
    assert.equal(subnets.save, 0);
    assert.match(subnets.alert, /^Не удалось прочитать настройки этого раздела, поэтому форма не показана: tolvane: 500 store closed\./);
    assert.equal(await page.locator('textarea[name=subnets]').count(), 0);
    for (const p of got.filter((p) => p.id !== 'subnet-settings-panel')) assert.ok(p.save > 0 && p.alert === '', JSON.stringify(p));
  } finally {
    relay.heal();
  }
  // Nothing read at all: no panel can be saved.
  await relay.cut();
  try {
    await page.goto(quessel.base + '/settings');
    const got = await panels();
    assert.equal(got.length, 4);
    for (const p of got) assert.ok(p.save === 0 && p.alert.includes('tolvane недоступен'), JSON.stringify(p));
    await linkIs({ text: 'tolvane · нет связи', red: true });
  } finally {
    await relay.restore();
  }
  // Read again, the stored subnets come back with the form; its placeholder is
  // plainly an example.
  await page.goto(quessel.base + '/settings');
  const placeholder = await page.getAttribute('textarea[name=subnets]', 'placeholder');
  assert.match(placeholder, /^Пример/);
});

test('a settings change that does not reach tolvane keeps what was typed', async () => {
  await page.goto(quessel.base + '/settings');
  await page.fill('input[name=history_retention_cycles]', '77');
  await relay.cut();
  try {
    await page.click('text=Сохранить параметры');
    await waitFor('the banner', async () => (await banner()).text !== '');
    assert.equal(await page.inputValue('input[name=history_retention_cycles]'), '77');
    assert.equal((await panels()).every((p) => p.alert === ''), true);
  } finally {
    await relay.restore();
  }
  await page.click('text=Сохранить параметры');
  await waitFor('the banner cleared', async () => (await banner()).text === '');
  assert.equal((await tolvane.api('GET', '/config/orchestrator')).history_retention_cycles, 77);
  assert.equal(await page.inputValue('input[name=history_retention_cycles]'), '77');
});

test("the sidebar's link follows the overview's poll both ways", async () => {
  await page.goto(quessel.base + '/overview');
  assert.deepEqual(await link(), { text: 'tolvane', red: false });
  await relay.cut();
  try {
    await waitFor('the banner', async () => (await banner()).text !== '');
    await linkIs({ text: 'tolvane · нет связи', red: true });
  } finally {
    await relay.restore();
  }
  await waitFor('the banner cleared', async () => (await banner()).text === '');
  await linkIs({ text: 'tolvane', red: false });
});

test('a slow tolvane: the page shows that it waits, and stops once the answer is in', async () => {
  await page.goto(quessel.base + '/ips');
  const busy = () => page.evaluate(() => {
    const b = document.getElementById('busy');
    if (!b) return false;
    const s = getComputedStyle(b);
    const r = b.querySelector('.busy-text').getBoundingClientRect();
    return s.visibility === 'visible' && Number(s.opacity) > 0.9 && r.width > 0;
  });
  assert.equal(await busy(), false);
  relay.slow(3000);
  try {
    await page.fill('input[name=q]', '203.0.113');
    await waitFor('the busy line', busy, 2500);
    await waitFor('the answer', async () => !(await busy()), 10_000);
  } finally {
    relay.slow(0);
  }
  assert.match(page.url(), /q=203\.0\.113/);
});

test('the pager goes to a page by its number', async () => {
  const addresses = Array.from({ length: 130 }, (_, i) => `10.9.${Math.floor(i / 200)}.${i + 1}`);
  await tolvane.api('POST', '/ips', { addresses });
  await page.goto(quessel.base + '/ips?q=10.9.&per_page=25');
  const pages = Number((await page.textContent('.pager-pos')).split('/')[1].trim());
  assert.ok(pages >= 6, `${pages} pages`);
  await page.fill('.pager-go input[name=page]', '4');
  await page.press('.pager-go input[name=page]', 'Enter');
  await waitFor('page 4', async () => (await page.textContent('.pager-pos')).trim() === `4 / ${pages}`);
  assert.match(page.url(), /[?&]page=4(&|$)/);
  assert.match(page.url(), /[?&]q=10\.9\./);
  assert.match(await page.textContent('.pager-info'), /^Показано 76–100 из /);
});
