// Opens dashboard pages in headless Chromium at several widths and fails when
// named elements overlap, text spills out of its box, a table is cut off at an
// edge, a word is split across lines (Japanese words too, from 1024 px up), a page
// shows English where it should speak Japanese, a count tile leads nowhere, or a
// page logs a script error.
// Screenshots go to the output folder.
//
// node layout_check.mjs --base http://127.0.0.1:PORT --out DIR [--widths 1400,1024,390] PATH...
import { chromium } from 'playwright-core';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

function parseArgs(argv) {
  const options = { base: '', out: '', widths: [1400, 1024, 390], paths: [] };
  for (let i = 0; i < argv.length; ++i) {
    const arg = argv[i];
    if (arg === '--base') options.base = argv[++i];
    else if (arg === '--out') options.out = argv[++i];
    else if (arg === '--widths') options.widths = argv[++i].split(',').map(Number);
    else options.paths.push(arg);
  }
  if (!options.base || !options.out || options.paths.length === 0) {
    throw new Error('usage: layout_check.mjs --base URL --out DIR PATH...');
  }
  return options;
}

function chromiumOnPath() {
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
    } catch {
      // try the next name
    }
  }
  throw new Error('chromium was not found on PATH (scripts/install-deps.sh installs it)');
}

// Runs in the page: every finding as text.
function findLayoutFaults(wideScreen) {
  const faults = [];
  const describe = (el) => {
    let name = el.tagName.toLowerCase();
    if (el.id) name += '#' + el.id;
    if (el.classList.length) name += '.' + [...el.classList].join('.');
    const text = (el.innerText || el.getAttribute('aria-label') || '').trim().replace(/\s+/g, ' ');
    const section = el.closest('section[id], section.band');
    const where = section ? (section.id ? '#' + section.id : section.querySelector('h2')?.innerText ?? 'section') : 'page';
    return `${name} "${text.slice(0, 40)}" in ${where}`;
  };
  const visible = (el) => {
    const rect = el.getBoundingClientRect();
    if (rect.width < 1 || rect.height < 1) return false;
    const style = getComputedStyle(el);
    return style.visibility !== 'hidden' && style.display !== 'none' && el.closest('details:not([open]) > :not(summary)') === null;
  };

  // Named elements: the sections' cards, controls, media and text blocks.
  const named = [
    '.proposal', '.short-item', '.short-project', '.workflow-grid > div', '.kpi-grid > .kpi', '.shorts-summary > div',
    '.source-health-card', '.notice', '.publish-job', '.talk-flow > li',
    'button', '.button', 'a.link-button', 'input', 'select', 'textarea', 'video', '.short-placeholder', '.preview',
    'h1', 'h2', 'h3', 'p', 'dt', 'dd', 'label', 'legend', 'summary', 'th', 'td', '.badge', '.meta', 'pre',
  ].join(',');
  const elements = [...document.querySelectorAll(named)].filter(visible);
  // An inline element that runs over several lines is one box per line.
  const boxes = elements.map((el) => [...el.getClientRects()].filter((r) => r.width >= 1 && r.height >= 1));
  for (let i = 0; i < elements.length; ++i) {
    for (let j = i + 1; j < elements.length; ++j) {
      const a = elements[i], b = elements[j];
      if (a.contains(b) || b.contains(a)) continue;
      let worst = null;
      for (const ra of boxes[i]) {
        for (const rb of boxes[j]) {
          const w = Math.min(ra.right, rb.right) - Math.max(ra.left, rb.left);
          const h = Math.min(ra.bottom, rb.bottom) - Math.max(ra.top, rb.top);
          if (w > 2 && h > 2 && (!worst || w * h > worst[0] * worst[1])) worst = [w, h];
        }
      }
      if (worst) faults.push(`overlap: ${describe(a)} and ${describe(b)} (${Math.round(worst[0])}x${Math.round(worst[1])} px)`);
    }
  }

  // Text that spills out of its own box (a clipping or scrolling box is meant to).
  for (const el of elements) {
    const style = getComputedStyle(el);
    if (style.display === 'inline' || el.tagName === 'VIDEO' || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT') continue;
    if (style.overflowX !== 'visible' || style.overflowY !== 'visible') continue;
    if (el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1) {
      faults.push(`overflow: ${describe(el)} (content ${el.scrollWidth}x${el.scrollHeight}, box ${el.clientWidth}x${el.clientHeight})`);
    }
  }
  // A read-only field is there to be read: its whole value shows (an editable one
  // may scroll while it is typed in).
  for (const input of document.querySelectorAll('input[readonly]')) {
    if (visible(input) && input.scrollWidth > input.clientWidth + 1) {
      faults.push(`value cut off: ${describe(input)} "${input.value.slice(0, 40)}" (${input.scrollWidth} px in ${input.clientWidth} px)`);
    }
  }
  // A control or card must stay inside the page.
  const pageWidth = document.documentElement.clientWidth;
  for (const el of elements) {
    if (el.closest('.table-wrap, pre')) continue;
    const rect = el.getBoundingClientRect();
    if (rect.right > pageWidth + 1) faults.push(`outside the page: ${describe(el)} (right edge ${Math.round(rect.right)} px)`);
  }

  // A table shows every column: it fits its box or turns its rows into cards.
  // A table that scrolls sideways hides its right-hand columns (and the commands
  // in them) behind an edge nobody sees.
  for (const wrap of document.querySelectorAll('.table-wrap')) {
    if (!visible(wrap)) continue;
    if (wrap.scrollWidth > wrap.clientWidth + 1) {
      faults.push(`table cut off: ${describe(wrap)} (content ${wrap.scrollWidth} px in ${wrap.clientWidth} px)`);
    }
  }

  // Short words and numbers wrap as units ("gam / e" is a fault). Long runs
  // (addresses, tokens) may break where they must. A break at a joint of a word
  // or id (a hyphen, slash, underscore, colon or dot: twitch_ / helix) is an
  // ordinary line break.
  // Japanese words (as the browser's own word segmenter finds them: 取得, フォロワー)
  // wrap as units too on a wide screen; a narrow one may break inside them.
  const token = /[A-Za-z0-9]{2,24}(?![A-Za-z0-9])/g;
  const japanese = /[\u3040-\u30ff\u3400-\u9fff\uf900-\ufaff\uff66-\uff9f]/u;
  const segmenter = wideScreen ? new Intl.Segmenter('ja', { granularity: 'word' }) : null;
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  const range = document.createRange();
  const reported = new Set();
  const splitAcrossLines = (node, start, text) => {
    range.setStart(node, start);
    range.setEnd(node, start + text.length);
    const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
    return tops.size > 1;
  };
  const report = (parent, word) => {
    const key = describe(parent) + word;
    if (!reported.has(key)) faults.push(`split word "${word}": ${describe(parent)}`);
    reported.add(key);
  };
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const parent = node.parentElement;
    if (!parent || parent.closest('pre, script, style, textarea, option, .table-wrap td.long') || !visible(parent)) continue;
    for (const match of node.data.matchAll(token)) {
      if (match.index > 0 && /[A-Za-z0-9]/.test(node.data[match.index - 1])) continue;  // inside a long run
      if (splitAcrossLines(node, match.index, match[0])) report(parent, match[0]);
    }
    if (!segmenter || !japanese.test(node.data)) continue;
    for (const segment of segmenter.segment(node.data)) {
      if (!segment.isWordLike || [...segment.segment].length < 2 || !japanese.test(segment.segment)) continue;
      if (splitAcrossLines(node, segment.index, segment.segment)) report(parent, segment.segment);
    }
    // A katakana run is one word even where the segmenter's dictionary cuts it (トーク|ン),
    // and the hiragana after a kanji or katakana word belongs to it (話|そう, 時間|を).
    for (const match of node.data.matchAll(/[\u30a0-\u30ff]{2,}|[\u3400-\u9fff\u30a0-\u30ff][\u3041-\u309f]/gu)) {
      if (splitAcrossLines(node, match.index, match[0])) report(parent, match[0]);
    }
  }
  return faults;
}

// Runs in the page: visible English left on a Japanese page. Allowed as they are:
// outside data and ids the page marks as such (translate="no"), commands to type
// (code, kbd), names of products and their features, acronyms, and id-shaped
// tokens (rss:feed_1, moderator:read:chat, 2h30m). Everything else in Latin
// letters is English the page should have said in Japanese.
function findEnglishRuns() {
  const names = new Set([
    'Corvane', 'Twitch', 'YouTube', 'TikTok', 'EventSub', 'Helix', 'OMBREL', 'Claude', 'Codex', 'ChatGPT', 'Google',
    'News', 'Creator', 'Dashboard', 'FFmpeg', 'OAuth', 'Live', 'Clip', 'Shorts', 'OBS', 'Studio', 'Chromium', 'Cloud',
    'Console', 'Data', 'Analytics', 'Login', 'Kit', 'Direct', 'Post', 'Content', 'Posting', 'Desktop', 'Web', 'faster',
    'whisper', 'Whisper', 'Duet', 'Stitch', 'X',
  ]);
  const visible = (el) => {
    const rect = el.getBoundingClientRect();
    if (rect.width < 1 || rect.height < 1) return false;
    const style = getComputedStyle(el);
    return style.visibility !== 'hidden' && style.display !== 'none' && el.closest('details:not([open]) > :not(summary)') === null;
  };
  // The English words of a text, given the characters just before and after it.
  const englishWords = (text, previous, next) => {
    const words = [];
    for (const match of text.matchAll(/[A-Za-z][A-Za-z'’]*/g)) {
      const word = match[0];
      const end = match.index + word.length;
      const before = match.index > 0 ? text[match.index - 1] : previous;
      const after = end < text.length ? text[end] : next;
      if (/[0-9_:.\/@=\-]/.test(before) || /[0-9_:.\/@=\-]/.test(after)) continue;  // part of an id or address
      if (word.length < 2 || names.has(word) || /^[A-Z]+s?$/.test(word)) continue;  // names and acronyms
      words.push(word);
    }
    return words;
  };
  const place = (el) => {
    const where = el.closest('section[id], section.band, header, main');
    return where ? (where.id ? '#' + where.id : where.querySelector('h1, h2')?.innerText ?? where.tagName) : 'page';
  };
  const runs = [];
  const report = (el, text, english) => {
    if (english.length) runs.push(`English "${english.join(' ')}" in "${text.trim().slice(0, 60)}" (${place(el)})`);
  };
  const nodes = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) nodes.push(node);
  for (let i = 0; i < nodes.length; ++i) {
    const parent = nodes[i].parentElement;
    if (!parent || parent.closest('script, style, textarea, option, code, kbd, samp, [translate="no"]') || !visible(parent)) continue;
    // An id may run on across a line-break opportunity (<wbr>) into the next text node.
    const text = nodes[i].data;
    report(parent, text, englishWords(text, nodes[i - 1]?.data.slice(-1) ?? '', nodes[i + 1]?.data[0] ?? ''));
  }
  // A read-only field's value is the page's own text too.
  for (const input of document.querySelectorAll('input[readonly]')) {
    if (input.closest('[translate="no"]') || !visible(input)) continue;
    report(input, input.value, englishWords(input.value, '', ''));
  }
  return runs;
}

// Runs in the page: count tiles that count something but lead nowhere. A tile with
// a count above zero must be (or hold) a link to the list of what it counts, and a
// link within the page must reach an element that is there.
function findUnexplainedCounts() {
  const faults = [];
  for (const tile of document.querySelectorAll('.kpi-grid > .kpi, .shorts-summary > div')) {
    const value = tile.querySelector('.value, strong');
    const count = Number((value?.innerText ?? '').replace(/,/g, ''));
    if (!(count > 0)) continue;
    const label = tile.querySelector('.label')?.innerText ?? tile.innerText.slice(0, 20);
    const link = tile.matches('a[href]') ? tile : tile.querySelector('a[href]');
    if (!link) {
      faults.push(`count without its list: "${label} ${count}"`);
      continue;
    }
    const href = link.getAttribute('href');
    if (href.startsWith('#') && !document.getElementById(href.slice(1))) {
      faults.push(`count "${label} ${count}" links to ${href}, which is not on the page`);
    }
  }
  return faults;
}

async function main() {
  const options = parseArgs(process.argv.slice(2));
  rmSync(options.out, { recursive: true, force: true });  // only this run's screenshots
  mkdirSync(options.out, { recursive: true });
  const profile = mkdtempSync(join(tmpdir(), 'corvane-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumOnPath(),
    headless: true,
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
  const failures = [];
  try {
    for (const width of options.widths) {
      for (const path of options.paths) {
        const page = await context.newPage();
        await page.setViewportSize({ width, height: 900 });
        const errors = [];
        page.on('pageerror', (error) => errors.push(`script error: ${error.message}`));
        const address = options.base + path;
        page.on('console', (message) => {
          // The page's own status (a review page answered 409 with its fallback) is not a script error.
          if (message.type() === 'error' && message.location().url !== address) {
            errors.push(`console error: ${message.text()}`);
          }
        });
        const response = await page.goto(address, { waitUntil: 'load' });
        const status = response ? response.status() : 0;
        if (status >= 500 || status === 0) errors.push(`answer ${status}`);
        await page.evaluate(() => document.fonts.ready);
        const name = (path.replace(/[^A-Za-z0-9]+/g, '_').replace(/^_+|_+$/g, '') || 'index') + `-${width}.png`;
        await page.screenshot({ path: join(options.out, name), fullPage: true });
        const faults = await page.evaluate(findLayoutFaults, width >= 1024);
        for (const fault of [...errors, ...faults]) failures.push(`${path} at ${width}px: ${fault}`);
        for (const fault of await page.evaluate(findUnexplainedCounts)) failures.push(`${path} at ${width}px: ${fault}`);
        for (const run of await page.evaluate(findEnglishRuns)) {
          const fault = `${path}: ${run}`;
          if (!failures.includes(fault)) failures.push(fault);
        }
        await page.close();
      }
    }
  } finally {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  }
  for (const failure of failures) console.log(failure);
  console.log(`${failures.length === 0 ? 'ok' : 'FAILED'}: ${options.paths.length} pages at ${options.widths.join(', ')} px; ` +
              `screenshots in ${options.out}`);
  process.exit(failures.length === 0 ? 0 : 1);
}

main().catch((error) => {
  console.log(`error: ${error.stack || error}`);
  process.exit(2);
});
