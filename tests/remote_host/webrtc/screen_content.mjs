// The "screen" frames of transport_host (ScreenValue there), drawn again
// from a frame's RTP timestamp, and what the benchmark's viewer page runs
// to compare a shown frame with it. Kept as source text: it runs in the page.
export const screenValueSource = `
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
// Every period-th shown frame: its luma against the source's, as PSNR.
window.corvelQuality = { samples: [], period: 15 };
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
      let se = 0;
      for (let y = 0; y < h; ++y)
        for (let x = 0; x < w; ++x) {
          const i = (y * w + x) * 4;
          const d = 0.299 * px[i] + 0.587 * px[i + 1] + 0.114 * px[i + 2] - screenValue(x, y, meta.rtpTimestamp);
          se += d * d;
        }
      const mse = se / (w * h);
      window.corvelQuality.samples.push({ rtp: meta.rtpTimestamp, psnr: mse > 0 ? 10 * Math.log10(255 * 255 / mse) : 99 });
    }
    video.requestVideoFrameCallback(onFrame);
  };
  video.requestVideoFrameCallback(onFrame);
})();
`;
