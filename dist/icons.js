// The shared page script: the bridge to the native side, page-error
// reporting, the toast, avatars, the icon set, the brand mark, and the
// wording of lessons and upload rows that the popover and the main window
// must say alike. Loaded with a plain script element before the page's own
// script. Everything lives in one function scope and only the names the pages
// use are put on the window, so a page script may declare any name of its
// own (a top-level const here would clash with one there and stop that
// script from loading at all).
(() => {
'use strict';

// The page object the application installs in its own pages. Outside the
// application (a page opened in a browser) there is none, and calls go to
// the page's __mock.
const PAGE_API = window.__QUORVELLA__ || null;

const invoke =
  PAGE_API && PAGE_API.core && typeof PAGE_API.core.invoke === 'function'
    ? (cmd, args) => PAGE_API.core.invoke(cmd, args || {})
    : (cmd, args) =>
        new Promise((resolve) =>
          resolve(typeof window.__mock === 'function' ? window.__mock(cmd, args || {}) : null),
        );

// Events reach one window only, so a page hears what is aimed at it. The
// handler gets { event, payload }; the promise gives the unsubscribe function.
const listen = (name, handler) => {
  const own = PAGE_API && PAGE_API.window;
  if (own && typeof own.listen === 'function') return own.listen(name, handler);
  const global = PAGE_API && PAGE_API.event;
  if (global && typeof global.listen === 'function') return global.listen(name, handler);
  return Promise.resolve(() => {});
};

// ---- platform words ----------------------------------------------------------

// The texts are written with the Mac's keys and places; elsewhere the page
// says what is true there. The page object may name the platform, else the
// browser's own platform decides.
const PLATFORM = (() => {
  const named = String((PAGE_API && PAGE_API.platform) || navigator.platform || '').toLowerCase();
  return named.startsWith('mac') ? 'mac' : 'linux';
})();

const PLACE_WORDS = [
  ['Still no access — use Open Settings', "Still no access — check the folder's permissions"],
  ['Show in Finder', 'Show in folder'],
  ['Shown in Finder', 'Shown in its folder'],
  ['In Finder', 'In folder'],
  ['this Mac', 'this computer'],
  ['for Mac', 'for Linux'],
  ['menu bar', 'system tray'],
  ['Movies', 'Videos'],
];
// In the order the desktop's menus write them: "Ctrl+Alt+Shift+C".
const KEY_CAPS = [['⌘', 'Ctrl'], ['⌥', 'Alt'], ['⇧', 'Shift']];

// A text as this platform says it: "⇧⌘C" reads "Ctrl+Shift+C", "⌥⌘L" (the
// global shortcut) "Alt+Super+L", declared shortcuts "Meta+E" "Control+E".
function words(text) {
  if (text === null || text === undefined) return '';
  let out = String(text);
  if (PLATFORM === 'mac') return out;
  // The privacy pane does not exist here: that button shows the folder.
  if (out === 'Settings') return 'Show folder';
  for (const [mac, here] of PLACE_WORDS) out = out.split(mac).join(here);
  out = out.replace(/⌥⌘L/g, 'Alt+Super+L');
  out = out.replace(/([⌥⇧⌘]+)(↩|[^\s⌥⇧⌘)])/g, (_, mods, key) =>
    KEY_CAPS.filter(([mac]) => mods.includes(mac)).map(([, cap]) => cap)
      .concat(key === '↩' ? 'Enter' : key.toUpperCase()).join('+'));
  out = out.replace(/↩/g, 'Enter');
  return out.replace(/\bMeta\+/g, 'Control+');
}

// ---- page errors -------------------------------------------------------------

// Reported once per text: the one-second refresh would repeat them forever.
const pageErrors = new Set();

function pageError(text) {
  const msg = String(text);
  if (pageErrors.has(msg)) return;
  pageErrors.add(msg);
  console.error(msg);
  try {
    Promise.resolve(invoke('js_error', { msg })).catch(() => {});
  } catch (_) {
    // a failed report is dropped; it must not report itself
  }
}

window.addEventListener('error', (e) => {
  const file = String(e.filename || '').split(/[?#]/)[0].split('/').pop() || '';
  pageError(`${e.message} @ ${file}:${e.lineno || 0}`);
});

window.addEventListener('unhandledrejection', (e) => {
  const reason = e.reason;
  pageError('promise: ' + (reason && reason.stack ? reason.stack : String(reason)));
});

// ---- text and small pieces ---------------------------------------------------

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// Every text that reaches markup goes through here.
function esc(value) {
  if (value === null || value === undefined) return '';
  return String(value).replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

function initial(account) {
  let text = '?';
  if (account && account.name) text = String(account.name);
  else if (account && account.email) text = String(account.email);
  text = text.trim();
  return text ? Array.from(text)[0].toUpperCase() : '?';
}

function avatar(account, cls) {
  const c = esc(cls || 'avatar');
  if (account && account.avatar_url) {
    return `<span class="${c}"><img src="${esc(account.avatar_url)}" alt=""></span>`;
  }
  return `<span class="${c}">${esc(initial(account))}</span>`;
}

let toastTimer = null;

function toast(text) {
  const el = document.getElementById('toast');
  if (!el) return;
  el.textContent = text === null || text === undefined ? '' : String(text);
  el.classList.add('on');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => el.classList.remove('on'), 2200);
}

// ---- icons and the mark ------------------------------------------------------

// 24-unit grid, drawn with the stroke of svg.i (1.75, round caps and joins).
const P = {
  pin: '<path d="M9 4h6l-1 5 3 3H7l3-3z"/><path d="M12 12v8"/>',
  plus: '<path d="M12 5v14M5 12h14"/>',
  link:
    '<path d="M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1"/>' +
    '<path d="M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1"/>',
  download: '<path d="M12 4v11M7 10l5 5 5-5M5 20h14"/>',
  upload: '<path d="M12 20V9M7 14l5-5 5 5M5 4h14"/>',
  send: '<path d="M21 3 10 14"/><path d="M21 3l-7 18-4-7-7-4z"/>',
  check: '<path d="M5 12.5l4.5 4.5L19 7.5"/>',
  warn: '<path d="M12 3.5 2.5 20h19z"/><path d="M12 10v4.5M12 17.5v.01"/>',
  play: '<path d="M7 4.5v15L19 12z"/>',
  pause: '<path d="M8.5 5v14M15.5 5v14"/>',
  open: '<path d="M14 4h6v6M20 4l-9 9"/><path d="M18 14v5a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V7a1 1 0 0 1 1-1h5"/>',
  folder: '<path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/>',
  x: '<path d="M6 6l12 12M18 6 6 18"/>',
  key:
    '<rect x="2.5" y="6" width="19" height="12" rx="2"/>' +
    '<path d="M6 10h.01M10 10h.01M14 10h.01M18 10h.01M8 14h8"/>',
  person: '<circle cx="12" cy="8" r="3.5"/><path d="M5 20a7 7 0 0 1 14 0"/>',
  power: '<path d="M12 3v8"/><path d="M7 6.5a7 7 0 1 0 10 0"/>',
  globe:
    '<circle cx="12" cy="12" r="9"/><path d="M3 12h18"/>' +
    '<path d="M12 3a14 14 0 0 1 0 18M12 3a14 14 0 0 0 0 18"/>',
  mail: '<rect x="3" y="5" width="18" height="14" rx="2"/><path d="M3.5 6.5 12 13l8.5-6.5"/>',
  rec: '<rect x="3" y="6.5" width="12.5" height="11" rx="2"/><path d="M15.5 10.5 21 7.5v9l-5.5-3"/>',
  sparkcut: '<path d="M10 6l6 6-6 6"/><path d="M5 10.5v3"/>',
  more: '<path d="M5.5 12h.01M12 12h.01M18.5 12h.01"/>',
  edit:
    '<circle cx="6" cy="7" r="2.5"/><circle cx="6" cy="17" r="2.5"/>' +
    '<path d="M8.2 8.3 20 18M8.2 15.7 20 6"/>',
  search: '<circle cx="11" cy="11" r="6.5"/><path d="M16 16l4.5 4.5"/>',
  grid:
    '<rect x="4" y="4" width="6.5" height="6.5" rx="1.5"/><rect x="13.5" y="4" width="6.5" height="6.5" rx="1.5"/>' +
    '<rect x="4" y="13.5" width="6.5" height="6.5" rx="1.5"/><rect x="13.5" y="13.5" width="6.5" height="6.5" rx="1.5"/>',
  retry:
    '<path d="M19.5 12a7.5 7.5 0 0 1-13 5.1"/><path d="M4.5 12a7.5 7.5 0 0 1 13-5.1"/>' +
    '<path d="M17.5 3.5v3.5H14M6.5 20.5V17H10"/>',
};

// I.name is the icon's inline SVG; an unknown name draws an empty icon.
const I = new Proxy(
  {},
  {
    get: (_, name) =>
      '<svg class="i" viewBox="0 0 24 24" aria-hidden="true" fill="none" stroke="currentColor"' +
      ' stroke-width="1.75" stroke-linecap="round" stroke-linejoin="round">' +
      (typeof name === 'string' && Object.prototype.hasOwnProperty.call(P, name) ? P[name] : '') +
      '</svg>',
  },
);

// The brand mark: a play triangle cut in two. Without a colour it takes
// --ring from the styles, so it follows the appearance.
function MARK(size, color) {
  const px = Number(size) > 0 ? Number(size) : 20;
  const paint = color
    ? ` fill="${esc(color)}" stroke="${esc(color)}"`
    : ' class="mark-ring"';
  return (
    `<svg class="mark" width="${px}" height="${px}" viewBox="0 0 64 64" aria-hidden="true">` +
    `<g${paint} stroke-width="3" stroke-linejoin="round">` +
    '<path d="M16 10 L52 32 L16 28 Z"/><path d="M16 35 L46 35.5 L16 54 Z"/></g></svg>'
  );
}

// ---- upload rows -------------------------------------------------------------

const UP_ACTIVE = [
  'making', 'uploading', 'waiting', 'queued', 'paused', 'failed', 'signin',
  'offline', 'trouble', 'checking', 'account', 'blocked', 'conflict',
];
const UP_HELD = ['offline', 'trouble', 'paused', 'queued', 'checking', 'account', 'blocked', 'conflict'];
const UP_NOW = ['account', 'blocked', 'conflict', 'trouble', 'offline', 'checking', 'paused', 'queued', 'waiting'];

// Countdown to a row's next try (Unix seconds). "now" only covers the few
// seconds the next scan needs to pick the row up.
function retryIn(when) {
  const s = Math.round(Number(when) - Date.now() / 1000);
  if (s <= 1) return s > -15 ? 'trying again now' : 'trying again shortly';
  if (s < 60) return `trying again in ${s} s`;
  return `trying again in ${Math.ceil(s / 60)} min`;
}

// The native side writes each state's note; the page adds only live progress
// and the countdown, so a row never reads as a state it is not in. The line
// comes in two parts: what the row says, and the retry countdown
// (" — trying again in 2 min") that a clamped line must not hide.
function uploadLineParts(row, long) {
  if (row.state === 'uploading') {
    let text = `Uploading · ${pctOf(row.pct)}%`;
    if (row.eta_s !== null && row.eta_s !== undefined) {
      const left =
        row.eta_s < 60
          ? long ? 'less than a minute left' : '<1 min left'
          : `about ${Math.round(row.eta_s / 60)} min left`;
      text += ' · ' + left;
    }
    return { text, retry: '' };
  }
  if (row.state === 'signin') return { text: 'Sign in to upload', retry: '' };
  const text = row.note || (row.state === 'paused' ? 'Paused' : 'Queued');
  const retry = row.next_try !== null && row.next_try !== undefined ? ' — ' + retryIn(row.next_try) : '';
  return { text, retry };
}

function uploadLine(row, long) {
  const parts = uploadLineParts(row, long);
  return parts.text + parts.retry;
}

const TRY_NOW = { a: 'retry', label: 'Try now', icon: 'retry', keyed: true };

// icon, dot class and way out of a row, by state word
function upRule(state) {
  switch (state) {
    case 'making': return { icon: 'sparkcut', dot: 'work', action: null };
    case 'limit':
      return { icon: 'warn', dot: 'held', action: { a: 'account-web', label: 'Open my account', icon: 'person' } };
    case 'done': return { icon: 'check', dot: 'ok', action: null };
    case 'offline':
    case 'trouble': return { icon: 'globe', dot: 'held', action: TRY_NOW };
    case 'account':
      return { icon: 'person', dot: 'bad', action: { a: 'signin-again', label: 'Sign in again', icon: 'person' } };
    case 'checking': return { icon: 'person', dot: 'held', action: null };
    case 'failed':
    case 'blocked': return { icon: 'warn', dot: 'bad', action: TRY_NOW };
    case 'conflict':
      return { icon: 'warn', dot: 'bad', action: { a: 'upload-new', label: 'Upload as new', icon: 'upload', keyed: true } };
    case 'skipped': return { icon: 'warn', dot: '', action: null };
    case 'uploading': return { icon: 'upload', dot: 'work', action: null };
    case 'paused': return { icon: 'pause', dot: '', action: null };
    default: return { icon: 'upload', dot: '', action: null };
  }
}

const upIcon = (row) => upRule(row.state).icon;
const upDot = (row) => upRule(row.state).dot;

function upAction(row, cls) {
  const action = upRule(row.state).action;
  if (!action) return '';
  const key = action.keyed ? ` data-key="${esc(row.key)}"` : '';
  return `<button class="${esc(cls)}" data-a="${action.a}"${key}>${I[action.icon]}${esc(action.label)}</button>`;
}

// What an upload row shows in either window, written only where it changed
// so a focused "Try now" keeps the focus while its countdown runs; `part`
// is the row's class prefix.
function writeUploadRow(el, r, part, long, actClass) {
  setHTML(el.querySelector(`.${part}-icon`), I[upIcon(r)]);
  const title = el.querySelector(`.${part}-title`);
  setText(title, r.title || '');
  setAttr(title, 'title', r.title || '');
  const dot = upDot(r);
  const dotEl = el.querySelector('.dot');
  setHidden(dotEl, !dot);
  setAttr(dotEl, 'class', dot ? `dot ${dot}` : 'dot');
  setText(el.querySelector(`.${part}-say`), uploadLine(r, long));
  setHTML(el.querySelector(`.${part}-act`), upAction(r, actClass));
}

// ---- lessons -----------------------------------------------------------------

const PLAIN_NOTES = [
  {
    pattern: 'no video',
    long: 'Zoom saved audio only — turn on “Record video” in Zoom\'s recording settings, then record again.',
    short: 'Audio only. In Zoom, turn on Record video, then record again.',
  },
  {
    pattern: 'too short',
    long: 'The recording is too short to make a lesson.',
    short: 'Too short to make a lesson.',
  },
];

function plainNote(note, short) {
  const text = note === null || note === undefined ? '' : String(note).toLowerCase();
  for (const entry of PLAIN_NOTES) {
    if (text.includes(entry.pattern)) return short ? entry.short : entry.long;
  }
  return note;
}

// A lesson made from a recording without video can never be made again.
const canRetry = (lesson) => !String((lesson && lesson.note) || '').toLowerCase().includes('no video');

// One entry per recording: the versions of a class shown as one card.
function groupLessons(rows) {
  const groups = new Map();
  for (const lesson of rows || []) {
    const key = lesson.recording_id || lesson.id;
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key).push(lesson);
  }
  return Array.from(groups, ([key, list]) => {
    const ready = list.filter((l) => l.status === 'done');
    const face =
      ready.find((l) => l.version && l.version.edit_of) || list.find((l) => !l.badge) || list[0];
    const making = list.find((l) => l !== face && l.working) || null;
    return { key, face, list, working: list.some((l) => l.working), ready: ready.length > 0, making };
  });
}

// ---- writing only what changed -----------------------------------------------

// The pages redraw once a second; writing only what differs keeps hover,
// focus, selection and running transitions.
function setHTML(el, html) {
  if (el.__html !== html) {
    el.innerHTML = html;
    el.__html = html;
  }
}
function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}
function setAttr(el, name, value) {
  if (value === null || value === undefined) {
    if (el.hasAttribute(name)) el.removeAttribute(name);
  } else if (el.getAttribute(name) !== String(value)) {
    el.setAttribute(name, value);
  }
}
function setClass(el, cls, on) {
  if (el.classList.contains(cls) !== Boolean(on)) el.classList.toggle(cls, Boolean(on));
}
function setHidden(el, hidden) {
  if (el.hidden !== Boolean(hidden)) el.hidden = Boolean(hidden);
}

// ---- durations, rings, posters -----------------------------------------------

function clock(seconds) {
  const s = Math.max(0, Math.round(Number(seconds) || 0));
  const h = Math.floor(s / 3600);
  const m = Math.floor(s / 60) % 60;
  const ss = String(s % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${ss}` : `${Math.floor(s / 60)}:${ss}`;
}

// A percentage the service could not give (null, not a number) is no
// progress yet: 0, never "null%".
const pctOf = (pct) => Math.round(Number(pct) || 0);
const pctText = (pct) => `${pctOf(pct)}%`;

// A progress ring of radius r (3 units of stroke around it). It never shows
// less than 3 %, so a start still reads as a start.
function ringArc(length, pct) {
  const shown = Math.min(100, Math.max(3, Number(pct) || 0));
  return (length * (1 - shown / 100)).toFixed(2);
}
function ringSVG(pct, cls, radius) {
  const r = Number(radius) > 0 ? Number(radius) : 14;
  const c = r + 3;
  const length = 2 * Math.PI * r;
  return (
    `<span class="ring ${esc(cls || '')}"><svg viewBox="0 0 ${2 * c} ${2 * c}" aria-hidden="true">` +
    `<circle class="track" cx="${c}" cy="${c}" r="${r}"/>` +
    `<circle class="arc" cx="${c}" cy="${c}" r="${r}" stroke-dasharray="${length.toFixed(2)}"` +
    ` stroke-dashoffset="${ringArc(length, pct)}" transform="rotate(-90 ${c} ${c})"/></svg>` +
    `<span class="ring-label">${pctText(pct)}</span></span>`
  );
}
function setRing(ring, pct) {
  const arc = ring.querySelector('.arc');
  setAttr(arc, 'stroke-dashoffset', ringArc(Number(arc.getAttribute('stroke-dasharray')), pct));
  setText(ring.querySelector('.ring-label'), pctText(pct));
}

// A poster's stable picture: a re-signed address (a new query) is the same
// picture and is never fetched again.
const pictureId = (lesson) =>
  (lesson && (lesson.poster_id || (lesson.poster ? String(lesson.poster).split('?')[0] : null))) || null;

// Shows the lesson's poster in `img`, loading it only when its picture id
// changes; `holder` remembers the id shown.
function setPoster(holder, img, lesson) {
  const picture = pictureId(lesson);
  if (!picture) {
    setHidden(img, true);
    holder.__picture = null;
  } else if (holder.__picture !== picture) {
    holder.__picture = picture;
    setClass(img, 'in', false);
    setHidden(img, false);
    img.src = lesson.poster || '';
  }
}

// ---- keyed lists --------------------------------------------------------------

// Keeps `list`'s children in step with `items`, one element per key: an
// element is reused (so focus, hover and transitions stay), made with
// make(item) when new, moved into place, and handed to update(el, item);
// elements of keys gone are removed.
function syncKeyed(list, items, keyOf, make, update) {
  const old = new Map();
  for (const el of Array.from(list.children)) {
    if (el.__key !== undefined) old.set(el.__key, el);
    else el.remove();
  }
  items.forEach((item, index) => {
    const key = keyOf(item);
    let el = old.get(key);
    if (el) old.delete(key);
    else {
      el = make(item, index);
      el.__key = key;
    }
    if (list.children[index] !== el) list.insertBefore(el, list.children[index] || null);
    update(el, item, index);
  });
  for (const el of old.values()) el.remove();
}

// ---- recordings Zoom has not converted ---------------------------------------

// A week of classes can leave many: two banners name their recordings, the
// rest fold into one whose button opens the next of them.
const CONVERTING_NAMED = 2;
function foldConverting(rows) {
  const all = rows || [];
  if (all.length <= CONVERTING_NAMED + 1) return { named: all, more: null };
  const rest = all.slice(CONVERTING_NAMED);
  return {
    named: all.slice(0, CONVERTING_NAMED),
    more: { n: rest.length, path: rest[0].path, text: `${rest.length} more recordings aren't converted yet` },
  };
}

// ---- what is happening now ---------------------------------------------------

const accountOf = (s) =>
  s.account || (s.email ? { email: s.email, name: null, avatar_url: null, plan: null } : null);

// A lesson made on this computer: made here, then its finished files uploaded.
const isLocal = (row) =>
  row.state === 'making' || (row.state === 'uploading' && String(row.note || '').includes('finished lesson'));

// The one item both Now cards show: the first row at work, else the first row
// in the first UP_NOW state, else the first lesson being made. `long` picks
// the form of the row's line; `actClass` the class of its way out.
function nowItem(s, long, actClass) {
  const rows = s.uploads || [];
  let row = rows.find((r) => r.state === 'making' || r.state === 'uploading');
  if (!row) {
    for (const state of UP_NOW) {
      row = rows.find((r) => r.state === state);
      if (row) break;
    }
  }
  if (row) {
    const local = isLocal(row);
    let stage;
    if (local) stage = row.state === 'making' ? 1 : 2;
    else stage = row.state === 'uploading' || row.pct > 0 ? 1 : 0;
    return {
      key: 'u:' + row.key + (local ? ':local' : ''),
      row,
      title: row.title,
      stage,
      pct: row.pct,
      line: uploadLine(row, Boolean(long)),
      parts: uploadLineParts(row, Boolean(long)),
      held: UP_HELD.includes(row.state),
      act: upAction(row, actClass || 'link small'),
      local,
    };
  }
  const lesson = (s.lessons || []).find((l) => l.working);
  if (!lesson) return null;
  return {
    key: 'l:' + lesson.id,
    id: lesson.id,
    title: lesson.title,
    stage: 2,
    pct: lesson.pct,
    line: lesson.status === 'queued' ? 'Waiting to start' : `Making the lesson · ${pctOf(lesson.pct)}%`,
    held: false,
    act: '',
    local: false,
  };
}

// ---- keyboard and screen reader ----------------------------------------------

// Arrow keys, Home and End move through an open menu sheet; true when the
// key was used.
function menuKeys(menu, e) {
  if (!menu || menu.hidden) return false;
  const all = Array.from(menu.querySelectorAll('.mi'));
  for (const el of all) {
    el.setAttribute('role', 'menuitem');
    el.tabIndex = -1;
  }
  const items = all.filter((el) => !el.matches(':disabled, [aria-disabled="true"]'));
  const i = items.indexOf(document.activeElement);
  let next;
  switch (e.key) {
    case 'ArrowDown': next = i + 1; break;
    case 'ArrowUp': next = i < 0 ? items.length - 1 : i - 1; break;
    case 'Home': next = 0; break;
    case 'End': next = items.length - 1; break;
    default: return false;
  }
  if (!items.length) return false;
  e.preventDefault();
  items[((next % items.length) + items.length) % items.length].focus();
  return true;
}

const ANNOUNCED = [
  'account', 'blocked', 'conflict', 'limit', 'failed', 'trouble', 'offline', 'checking',
  'paused', 'making', 'uploading',
];

// Speaks changes of state, not every second of a countdown.
function announceUploads(snap) {
  const region = document.getElementById('announce');
  if (!region) return;
  const rows = (snap && snap.uploads) || [];
  let row = null;
  for (const state of ANNOUNCED) {
    row = rows.find((r) => r.state === state);
    if (row) break;
  }
  let message = '';
  if (row) {
    const what =
      row.state === 'uploading' ? 'uploading'
        : row.state === 'making' ? words('being made on this Mac')
          : row.note || row.state;
    message = `${row.title}: ${what}`;
  }
  if (region.textContent !== message) region.textContent = message;
}

// The actions both the popover and the main window offer on lessons, upload
// rows and the account, with their toasts; each page adds its own to these.
function rowActions(lessonById) {
  return {
    open: async ({ id }) => { await invoke('open_lesson', { id }); },
    download: async ({ id }) => {
      const lesson = lessonById(id);
      const had = Boolean(lesson && lesson.download && lesson.download.path);
      await invoke('download', { id });
      toast(words(had ? 'Shown in Finder' : 'Saving to Movies › Quorvella'));
    },
    reveal: async ({ path }) => { await invoke('reveal', { path }); },
    convert: async ({ path }) => {
      await invoke('convert', { path });
      toast('Opening in Zoom…');
    },
    retry: async ({ key }) => {
      await invoke('retry', { key });
      toast('Trying again');
    },
    'upload-new': async ({ key }) => {
      await invoke('upload_as_new', { key });
      toast('Starting a fresh upload');
    },
    'ask-folder': async () => {
      const ok = await invoke('ask_folder_again', {});
      toast(ok ? 'Thanks — Quorvella can read your Zoom folder again' : words('Still no access — use Open Settings'));
    },
    'retry-lesson': async ({ id }) => {
      await invoke('retry_lesson', { id });
      toast('Making it again…');
    },
    'signin-again': async () => { await invoke('sign_in', {}); },
    'account-web': async () => { await invoke('open_dashboard', {}); },
    restart: async () => { await invoke('restart', {}); },
    quit: async () => { await invoke('quit', {}); },
  };
}

// A tick's check against the last draw: the returned function is true when
// the page would draw from the same inputs (`inputsOf(snapshot)`, a string)
// as it last drew from, so the tick can stop after the snapshot call.
function drawGuard(inputsOf) {
  let drawnFrom = null;
  return (s) => {
    const inputs = inputsOf(s);
    if (inputs === drawnFrom) return true;
    drawnFrom = inputs;
    return false;
  };
}

// Calls handler each time this window gains the focus.
function onWindowFocused(handler) {
  const win = PAGE_API && PAGE_API.window;
  if (win && typeof win.onFocusChanged === 'function') {
    win.onFocusChanged((event) => {
      if (event && event.payload) handler();
    });
  } else {
    window.addEventListener('focus', handler);
  }
}

// Runs work every `ms` while the page is visible. A hidden window (the
// popover between uses, a minimised main window) draws nothing, and a timer
// left running there still wakes the page's process every time it fires.
function whileVisibleEvery(ms, work) {
  let timer = null;
  const follow = () => {
    const visible = document.visibilityState === 'visible';
    if (visible && timer === null) timer = setInterval(work, ms);
    if (!visible && timer !== null) {
      clearInterval(timer);
      timer = null;
    }
  };
  document.addEventListener('visibilitychange', follow);
  follow();
}

// Lets the user move the window from the element under the pointer.
function startWindowDrag() {
  const win = PAGE_API && PAGE_API.window;
  if (win && typeof win.startDragging === 'function') win.startDragging();
}

Object.assign(window, {
  invoke, listen, pageError, pageErrors, esc, initial, avatar, toast, P, I, MARK,
  UP_ACTIVE, UP_HELD, UP_NOW, PLAIN_NOTES, retryIn, uploadLine, upIcon, upDot, upAction, writeUploadRow,
  plainNote, canRetry, groupLessons, menuKeys, announceUploads, PLATFORM, words,
  setHTML, setText, setAttr, setClass, setHidden, clock, pctOf, pctText, ringSVG, setRing, pictureId, setPoster,
  uploadLineParts, syncKeyed, foldConverting,
  accountOf, isLocal, nowItem, rowActions, onWindowFocused, whileVisibleEvery, startWindowDrag, drawGuard,
});
})();
