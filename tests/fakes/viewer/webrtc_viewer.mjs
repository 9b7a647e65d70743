// Headless Chromium as the technician's viewer: serves the viewer page on a
// loopback port of its own and drives it through playwright-core.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { chromium } from 'playwright-core';

const PAGE = new URL('./webrtc_viewer.html', import.meta.url);

const CHROMIUM_ARGS = [
  '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--autoplay-policy=no-user-gesture-required', '--allow-loopback-in-peer-connection',
];

async function servePage() {
  const html = await readFile(PAGE);
  const server = createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(html);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, origin: `http://127.0.0.1:${server.address().port}` };
}

// onSignal(kind, payload) receives every signal the page produces.
export async function launchViewer({ onSignal, executablePath = process.env.CORVEL_CHROMIUM || '/usr/bin/chromium' } = {}) {
  const { server, origin } = await servePage();
  const browser = await chromium.launch({ executablePath, headless: true, args: CHROMIUM_ARGS });
  const context = await browser.newContext();
  // Only with these granted does Chromium offer plain loopback host
  // candidates instead of mDNS names.
  await context.grantPermissions(['camera', 'microphone'], { origin });
  const page = await context.newPage();
  await page.exposeFunction('corvelSignal', (kind, payload) => onSignal && onSignal(kind, payload));
  await page.goto(origin + '/');
  const call = (fn, ...args) => page.evaluate(([name, a]) => window.viewer[name](...a), [fn, args]);
  return {
    page,
    offer: (options) => call('offer', options),
    apply: (kind, payload) => call('apply', kind, payload),
    send: (text) => call('send', text),
    openChannel: (label) => call('openChannel', label),
    state: () => call('state'),
    negotiated: () => call('negotiated'),
    record: () => call('record'),
    selectedPair: () => call('selectedPair'),
    inbound: () => call('inbound'),
    timeOrigin: () => call('timeOrigin'),
    closePeer: () => call('close'),
    browser,
    async close() {
      await browser.close().catch(() => {});
      server.close();
    },
  };
}
