// The gateway executable in a real browser: Chromium opens the waiting page
// while the backend is down, sees the launch script's output arrive with the
// page's periodic refresh, and is carried into the backend's page, where the
// WebSocket echo, the event-stream clock and the gzip answer work through the
// gateway. Also takes the screenshot of the waiting page kept in docs/.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { constants } from 'node:fs';
import { open } from 'node:fs/promises';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { config, gatewayUrl, prepare, startBackend, startGateway, stopAll, waitFor } from './harness.mjs';

const marker = 'Quillmere is booting: 第 3 步';
// The launch script waits on this pipe before the rest of its output.
const release = path.join(config.dir, 'release');
let browser;
let gateway;
let backend;

before(async () => {
  // The rest of the output comes once the test releases it, after the page
  // has loaded without it, so that only the page's periodic refresh can
  // bring it.
  await prepare(
    'echo "[  0 s] Checking the hardware"\n' +
      `read -r _ < "${release}"\n` +
      'for i in $(seq 1 40); do echo "[  $i s] Loading module $i"; done\n' +
      `echo "${marker}"\n`,
  );
  execFileSync('mkfifo', [release]);
  browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium' });
  gateway = await startGateway();
});

after(async () => {
  await browser?.close();
  await stopAll(backend, gateway);
});

test('the waiting page shows the live output, then reloads into the backend once it is up', async () => {
  const page = await browser.newPage({ viewport: { width: 1000, height: 640 } });
  await page.goto(gatewayUrl + '/');
  assert.equal(await page.title(), '程序初始化中');
  assert.doesNotMatch(await page.inputValue('#output'), /第 3 步/);
  // Opening the pipe without waiting fails until the script is there to read it.
  const pipe = await waitFor('the launch script to wait for its release',
    () => open(release, constants.O_WRONLY | constants.O_NONBLOCK), 10000);
  await pipe.write('go\n');
  await pipe.close();

  // The first refresh comes 10 seconds after the load.
  await page.waitForFunction((text) => document.querySelector('#output').value.includes(text), marker, {
    timeout: 20000,
    polling: 200,
  });
  const output = await page.$eval('#output', (area) => ({
    atEnd: area.scrollTop + area.clientHeight >= area.scrollHeight - 2,
    text: area.value,
  }));
  assert.ok(output.atEnd, 'the text area is scrolled to the end of the output');
  assert.match(output.text, /^\[  0 s\] Checking the hardware\n/);
  // The screenshot shows the page once the scrolled output is painted.
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  await page.screenshot({ path: path.join(config.dir, 'waiting-page.png') });

  // The page checks the backend every 15 seconds and reloads once it answers.
  backend = await startBackend();
  await page.waitForSelector('h1:has-text("Welcome to Quillmere")', { timeout: 25000 });
  assert.match(await page.textContent('#via'), /through the gateway/);

  await page.waitForSelector('#echo-log li:has-text("connected")', { timeout: 10000 });
  await page.fill('#echo-input', '你好, gateway');
  await page.click('#echo-form button');
  await page.waitForSelector('#echo-log li:has-text("echo: 你好, gateway")', { timeout: 10000 });

  await page.waitForFunction(() => /^\d\d:\d\d:\d\d$/.test(document.querySelector('#clock').textContent), null, {
    timeout: 10000,
  });
  await page.waitForFunction(() => document.querySelector('#gzip').textContent.includes('gzip-compressed'), null, {
    timeout: 10000,
  });
});
