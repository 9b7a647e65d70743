// The viewer page in headless Chromium for the Python session tests: one
// command per stdin line, one answer per stdout line (JSON after a word).
//   offer [OPTIONS JSON: RTCConfiguration, vp8Fmtp] | apply KIND PAYLOAD (no answer) | send TEXT
//   | record | inbound | timeOrigin | selectedPair | picture
//   | screenshot PNG-PATH | quit
// Signals the page produces arrive unasked as "signal KIND PAYLOAD".
import { createInterface } from 'node:readline';
import { launchViewer } from './webrtc_viewer.mjs';

const out = (word, value) => process.stdout.write(`${word} ${typeof value === 'string' ? value : JSON.stringify(value)}\n`);

const viewer = await launchViewer({ onSignal: (kind, payload) => out('signal', `${kind} ${payload}`) });
out('ready', '{}');

// The decoded picture as PNG (base64), drawn from the video element.
const picture = () => viewer.page.evaluate(() => {
  const video = document.getElementById('screen');
  const canvas = document.createElement('canvas');
  canvas.width = video.videoWidth;
  canvas.height = video.videoHeight;
  canvas.getContext('2d').drawImage(video, 0, 0);
  return canvas.toDataURL('image/png').split(',')[1];
});

const lines = createInterface({ input: process.stdin });
let queue = Promise.resolve();
lines.on('line', (line) => {
  const sp = line.indexOf(' ');
  const word = sp < 0 ? line : line.slice(0, sp);
  const rest = sp < 0 ? '' : line.slice(sp + 1);
  queue = queue.then(async () => {
    try {
      if (word === 'offer') out('offer', await viewer.offer(rest ? JSON.parse(rest) : undefined));
      else if (word === 'apply') {
        const k = rest.indexOf(' ');
        // Unanswered: signals arrive between the test's own questions.
        await viewer.apply(rest.slice(0, k), rest.slice(k + 1));
      } else if (word === 'send') { await viewer.send(rest); out('sent', '{}'); }
      else if (word === 'record') out('record', await viewer.record());
      else if (word === 'inbound') out('inbound', await viewer.inbound());
      else if (word === 'timeOrigin') out('timeOrigin', await viewer.timeOrigin());
      else if (word === 'selectedPair') out('selectedPair', await viewer.selectedPair());
      else if (word === 'picture') out('picture', await picture());
      else if (word === 'screenshot') {
        await viewer.page.locator('#screen').screenshot({ path: rest });
        out('screenshot', '{}');
      }
      else if (word === 'quit') { await viewer.close(); process.exit(0); }
    } catch (e) {
      out('error', { command: word, message: String(e && e.message) });
    }
  });
});
lines.on('close', async () => { await viewer.close(); process.exit(0); });
