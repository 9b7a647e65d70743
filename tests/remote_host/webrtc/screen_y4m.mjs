// Writes the "screen" frames (screen_content.mjs) as a Y4M file that
// Chromium's fake camera loops: frames 0..N-1 at 15 fps, each with its
// number as a barcode in the top left corner.
// Usage: node screen_y4m.mjs FILE [frames (default 180: one typed line)]
import fs from 'node:fs';
import { screenValueFunction, BARCODE_BITS, BARCODE_W, BARCODE_H } from './screen_content.mjs';

const [file, framesArg] = process.argv.slice(2);
const FRAMES = Number(framesArg || 180), W = 1920, H = 1080;
const screenValue = new Function(`${screenValueFunction}; return screenValue;`)();
// Limited-range luma, as the host's conversion of the same grey levels.
const toY = (v) => Math.round(16 + (v * 219) / 255);
const out = fs.openSync(`${file}.part`, 'w');
fs.writeSync(out, `YUV4MPEG2 W${W} H${H} F15:1 Ip A1:1 C420jpeg\n`);
const y = Buffer.alloc(W * H), uv = Buffer.alloc((W / 2) * (H / 2) * 2, 128);
for (let n = 0; n < FRAMES; ++n) {
  for (let row = 0; row < H; ++row)
    for (let x = 0; x < W; ++x) {
      let v = screenValue(x, row, n * 6000);
      if (row < BARCODE_H && x < BARCODE_BITS * BARCODE_W) v = (n >> Math.floor(x / BARCODE_W)) & 1 ? 20 : 240;
      y[row * W + x] = toY(v);
    }
  fs.writeSync(out, 'FRAME\n');
  fs.writeSync(out, y);
  fs.writeSync(out, uv);
}
fs.closeSync(out);
fs.renameSync(`${file}.part`, file);
