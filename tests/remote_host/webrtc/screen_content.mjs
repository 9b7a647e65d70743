// The "screen" frames of transport_host (ScreenValue there), drawn again
// from a frame's RTP timestamp, and what the benchmark's viewer page runs
// to compare a shown frame with it. Kept as source text: it runs in the page.
export const screenValueFunction = `
function screenValue(x, y, rtp) {
  const n = Math.floor(rtp / 6000);
  const row = 24, glyph = 10, typingRow = 30;
  const pageY = y + (Math.floor(n / 30) % 100000) * row;
  const c = Math.floor(x / glyph), xx = x % glyph;
  let r, yy, len;
  if (Math.floor(y / row) === typingRow) { r = -1; yy = y % row; len = n % 180; }
  else { r = Math.floor(pageY / row); yy = pageY % row; len = 20 + ((Math.imul(r, 37) >>> 0) % 150); }
  if (c >= len || yy < 6 || yy >= 20 || xx < 1 || xx >= 8) return 240;
  const h = (Math.imul(r, 73856093) ^ Math.imul(c, 19349663) ^ Math.imul(xx * 7 + yy * 13, 83492791)) >>> 0;
  return h % 5 < 2 ? 20 : 240;
}
`;

// The browser's reference stream carries no frame number of ours: its
// frames (a loop of the same pictures, screen_y4m.mjs) bear their number
// in the top left corner, BARCODE_BITS blocks of 48×16 pixels, dark for 1.
export const BARCODE_BITS = 8, BARCODE_W = 48, BARCODE_H = 16;

export const screenValueSource = screenValueFunction + `
const BARCODE_BITS = ${BARCODE_BITS}, BARCODE_W = ${BARCODE_W}, BARCODE_H = ${BARCODE_H};
// Every period-th shown frame: its luma against the source's, as PSNR (the
// barcode's corner left out for both senders). fromBarcode: the source
// frame is the one the picture's barcode names, else its RTP timestamp's.
window.corvelQuality = { samples: [], period: 15, fromBarcode: false };
(function () {
  const video = document.getElementById('screen');
  const canvas = document.createElement('canvas');
  let count = 0;
  const onFrame = (now, meta) => {
    if (++count % window.corvelQuality.period === 0 && meta.rtpTimestamp !== undefined) {
      const w = meta.width, h = meta.height;
      canvas.width = w; canvas.height = h;
      const ctx = canvas.getContext('2d', { willReadFrequently: true });
      ctx.drawImage(video, 0, 0, w, h);
      const px = ctx.getImageData(0, 0, w, h).data;
      const luma = (i) => 0.299 * px[i] + 0.587 * px[i + 1] + 0.114 * px[i + 2];
      let rtp = meta.rtpTimestamp;
      if (window.corvelQuality.fromBarcode) {
        let n = 0;
        for (let b = 0; b < BARCODE_BITS; ++b)
          if (luma(((BARCODE_H >> 1) * w + b * BARCODE_W + (BARCODE_W >> 1)) * 4) < 128) n |= 1 << b;
        rtp = n * 6000;
      }
      let se = 0, count = 0;
      for (let y = 0; y < h; ++y)
        for (let x = y < BARCODE_H ? BARCODE_BITS * BARCODE_W : 0; x < w; ++x) {
          const d = luma((y * w + x) * 4) - screenValue(x, y, rtp);
          se += d * d;
          ++count;
        }
      const mse = se / count;
      window.corvelQuality.samples.push({ rtp, psnr: mse > 0 ? 10 * Math.log10(255 * 255 / mse) : 99 });
    }
    video.requestVideoFrameCallback(onFrame);
  };
  video.requestVideoFrameCallback(onFrame);
})();
`;
