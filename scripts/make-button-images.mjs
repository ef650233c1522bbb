// Draws the helper's button images, examples/qel_helper_btn/{normal,hover,clicked}.png, in
// Debian's chromium through the browser test's playwright-core (npm ci in tests/e2e first):
//
//   node scripts/make-button-images.mjs
//
// 226 × 36 is the button at 1080 lines of window; the overlay library scales the images to the
// button's rectangle at other sizes. The button reads as one: a raised face with its label and
// an arrow to the panel that opens below it, lighter under the pointer, pressed in when clicked.
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { findOnPath } from '../tests/e2e/support.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(path.join(root, 'tests', 'e2e', 'package.json'));
const { chromium } = require('playwright-core');

const looks = {
  normal: { top: '#f1c85a', bottom: '#c8962a', edge: '#6b4b0c', text: '#1d1404', shift: 0, shadow: true },
  hover: { top: '#ffdc7a', bottom: '#dba73a', edge: '#7a560f', text: '#1d1404', shift: 0, shadow: true },
  clicked: { top: '#b8872a', bottom: '#d9a94a', edge: '#5a3f09', text: '#1d1404', shift: 1, shadow: false },
};

const page = (look) => `<!doctype html><html><body style="margin:0;background:transparent">
<div style="box-sizing:border-box;width:226px;height:36px;padding:2px 3px ${look.shadow ? 4 : 2}px">
  <div style="box-sizing:border-box;height:100%;border-radius:7px;border:1.5px solid ${look.edge};
      background:linear-gradient(${look.top},${look.bottom});
      box-shadow:${look.shadow ? `0 2px 0 ${look.edge}, inset 0 1px 0 rgba(255,255,255,.55)` : 'inset 0 2px 3px rgba(0,0,0,.35)'};
      transform:translateY(${look.shift + (look.shadow ? 0 : 1)}px);
      display:flex;align-items:center;justify-content:center;gap:8px;
      font:700 14px/1 'DejaVu Sans','Noto Sans',sans-serif;letter-spacing:.08em;color:${look.text}">
    <span>QEL HELPER</span>
    <svg width="12" height="8" viewBox="0 0 12 8"><path d="M1 1.5 6 6.5 11 1.5" fill="none"
      stroke="${look.text}" stroke-width="2.2" stroke-linecap="round" stroke-linejoin="round"/></svg>
  </div>
</div></body></html>`;

const browser = await chromium.launch({
  executablePath: findOnPath('chromium') || '/usr/bin/chromium',
  args: ['--headless', '--disable-gpu', ...(process.getuid?.() === 0 ? ['--no-sandbox'] : [])],
});
try {
  const tab = await browser.newPage({ viewport: { width: 226, height: 36 } });
  for (const [name, look] of Object.entries(looks)) {
    await tab.setContent(page(look));
    const file = path.join(root, 'examples', 'qel_helper_btn', `${name}.png`);
    await tab.screenshot({ path: file, omitBackground: true, clip: { x: 0, y: 0, width: 226, height: 36 } });
    console.log(`button image ${path.relative(root, file)}`);
  }
} finally {
  await browser.close();
}
