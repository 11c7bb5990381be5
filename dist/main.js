// The main window: the sidebar (what happens now, the three sections with
// their counts, the account), the toolbar with filters, search and Upload,
// the banners, and the section shown: the lesson grid, every upload row, or
// the Zoom folder. Drawn from the snapshot once a second while the window is
// visible; cards and the Now card are keyed and written only where they
// changed, so hover, focus and transitions survive the refresh.
(() => {
'use strict';

const WEB_HOST = '@QUORVELLA_SERVICE_HOST@';
const $ = (id) => document.getElementById(id);
const IS_MAC = PLATFORM === 'mac';

const SECTIONS = ['lessons', 'uploads', 'folder'];
const TITLES = { lessons: 'Lessons', uploads: 'Uploads', folder: 'Zoom folder' };
const FILTERS = [['all', 'All'], ['ready', 'Ready'], ['making', 'In progress']];
const BARRED = ['paused', 'offline', 'trouble', 'failed', 'account', 'conflict', 'queued', 'checking', 'blocked'];

const COPIED_MS = 1400;
const READY_MS = 1400;
const SELECT_EVERY_MS = 300;
const SELECT_LIMIT_MS = 15_000;
const FOLDER_AGAIN_MS = 1500;

const fromHash = () => {
  const name = location.hash.replace(/^#/, '');
  return SECTIONS.includes(name) ? name : 'lessons';
};

let snap = null;
let view = fromHash();
let filter = 'all';
let query = '';
let selKey = null;
let sel = -1;
let menuOpen = false;
let confirmShare = null;
let versionsOf = null;
let editorFail = null;
let folder = null;
let existing = null;
// The snapshot's folder the folder facts belong to; undefined until known.
let folderOf;
const copied = new Map();
const dlSeen = new Map();
let shown = [];
let opening = null;
let nowShown = null;
// Answers may come back in any order; only a newer one than the last drawn
// is drawn, so the page never steps back to an older state.
let tickSent = 0;
let tickDrawn = 0;

// ---- times --------------------------------------------------------------------

// Made once for the page's life: every card asks for its time every second,
// and a formatter is costly to build.
const TIME_FORMAT = new Intl.DateTimeFormat(undefined, { hour: 'numeric', minute: '2-digit' });
const DAY_MONTH_FORMAT = new Intl.DateTimeFormat(undefined, { day: 'numeric', month: 'short' });

// By calendar date, not by 24-hour steps: the day a clock changes is 23 or
// 25 hours long.
function when(iso) {
  if (!iso) return '';
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return '';
  const now = new Date(Date.now());
  const same = (a, b) => a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
  const time = () => TIME_FORMAT.format(d);
  if (same(d, now)) return `Today ${time()}`;
  if (same(d, new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1))) return `Yesterday ${time()}`;
  return dayMonth(d);
}
const dayMonth = (d) => DAY_MONTH_FORMAT.format(d);

// ---- lessons ------------------------------------------------------------------

const allLessons = () => (snap && snap.lessons) || [];
const lessonById = (id) => allLessons().find((l) => l.id === id) || null;
const selectedGroup = () => shown.find((g) => g.key === selKey) || null;
const blank = (text) => !String(text || '').trim();

function groupsShown(s) {
  const needle = String(query || '').trim().toLowerCase();
  return groupLessons(s.lessons || []).filter((g) => {
    if (filter === 'ready' && !g.ready) return false;
    if (filter === 'making' && !g.working) return false;
    if (!needle) return true;
    return g.list.some((l) => String(l.title || '').toLowerCase().includes(needle));
  });
}

function statusWord(group) {
  const face = group.face;
  if (face.working) return face.status === 'queued' ? 'Waiting to start' : `Making · ${pctOf(face.pct)}%`;
  if (face.status === 'failed') return "Couldn't make this lesson";
  if (group.making) return `Ready · ${group.making.badge || 'New'} ${pctOf(group.making.pct)}%`;
  return 'Ready';
}

function dlState(lesson) {
  const d = lesson.download;
  if (!d) return 'none';
  if (d.path) return 'saved';
  if (d.error) return 'error';
  return 'running';
}

function dlButton(lesson) {
  const d = lesson.download;
  const id = esc(lesson.id);
  switch (dlState(lesson)) {
    case 'saved':
      return `<button class="btn sm dl saved" data-a="reveal" data-path="${esc(d.path)}" title="${esc(words('Show in Finder'))}">${I.check}${esc(words('In Finder'))}</button>`;
    case 'running':
      return `<span class="btn sm dl run" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-valuenow="${Math.round(Number(d.pct) || 0)}" aria-label="Downloading">${I.download}${esc(pctText(d.pct))}</span>`;
    case 'error':
      return `<button class="btn sm dl bad" data-a="download" data-id="${id}" title="${esc(d.error)}">${I.warn}Download failed · Try again</button>`;
    default:
      return `<button class="btn sm dl" data-a="download" data-id="${id}">${I.download}Download</button>`;
  }
}

function cardActions(group) {
  const face = group.face;
  const id = esc(face.id);
  if (face.working) return '';
  if (face.status === 'failed') {
    const text = face.note ? plainNote(face.note, false) : 'Something went wrong while making it.';
    return (
      `<p class="note"${face.note ? ` title="${esc(face.note)}"` : ''}>${esc(text)}</p>` +
      (canRetry(face) ? `<button class="btn sm" data-a="retry-lesson" data-id="${id}">${I.retry}Try again</button>` : '') +
      `<button class="btn sm" data-a="pick">${I.upload}Upload a different file</button>`
    );
  }
  return `<button class="btn sm primary" data-a="edit" data-id="${id}">Edit</button>${dlButton(face)}`;
}

function cardShell(group, index) {
  const el = document.createElement('div');
  el.className = 'card rise';
  el.setAttribute('role', 'listitem');
  el.tabIndex = -1;
  el.dataset.key = group.key;
  el.style.animationDelay = `${30 * Math.min(index, 8)}ms`;
  el.innerHTML =
    '<div class="pbox">' +
    `<span class="ph">${I.play}</span>` +
    '<img class="poster" alt="" hidden>' +
    '<div class="chips"><span class="chip badge" hidden></span>' +
    '<button class="chip vers" data-a="versions" title="Show all versions" hidden></button></div>' +
    `<div class="veil" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-label="Making the lesson" hidden>${ringSVG(0, 'big', 24)}</div>` +
    '<span class="dur" hidden></span>' +
    '<div class="hacts">' +
    `<button class="hact" data-a="open" title="Open lesson page" aria-label="Open lesson page">${I.open}</button>` +
    '<button class="hact share" data-a="share" aria-label="Share link" hidden></button>' +
    '</div>' +
    '<span class="flash" aria-hidden="true"></span>' +
    '</div>' +
    '<div class="c-title" dir="auto"></div>' +
    '<div class="c-line small dim"><span class="dot"></span><span class="c-status"></span></div>' +
    '<div class="c-acts"></div>';
  const img = el.querySelector('.poster');
  img.addEventListener('load', () => setClass(img, 'in', true));
  img.addEventListener('error', () => setHidden(img, true));
  return el;
}

function updateCard(el, group, selected, focusable) {
  const face = group.face;
  const many = group.list.length > 1;
  setClass(el, 'sel', selected);
  setAttr(el, 'aria-current', selected ? 'true' : null);
  el.tabIndex = focusable ? 0 : -1;

  // The ready flash plays only for a change seen on screen.
  if (el.__status !== undefined && el.__status !== 'done' && face.status === 'done') {
    setClass(el, 'just-ready', true);
    clearTimeout(el.__ready);
    el.__ready = setTimeout(() => setClass(el, 'just-ready', false), READY_MS);
  }
  el.__status = face.status;

  const title = el.querySelector('.c-title');
  setText(title, face.title || '');
  setAttr(title, 'title', face.title || '');
  setPoster(el, el.querySelector('.poster'), face);

  const badge = el.querySelector('.badge');
  setHidden(badge, !face.badge);
  setText(badge, face.badge || '');
  const vers = el.querySelector('.vers');
  setHidden(vers, !many);
  setAttr(vers, 'data-key', group.key);
  setText(vers, many ? `${group.list.length} versions` : '');

  const veil = el.querySelector('.veil');
  setHidden(veil, !face.working);
  setHidden(el.querySelector('.ph'), face.working);
  if (face.working) {
    setRing(veil.querySelector('.ring'), face.pct);
    setAttr(veil, 'aria-valuenow', pctOf(face.pct));
  }
  const dur = el.querySelector('.dur');
  const showDur = face.status === 'done' && Number(face.duration_s) > 0;
  setHidden(dur, !showDur);
  setText(dur, showDur ? clock(face.duration_s) : '');

  const ready = face.status === 'done';
  el.querySelectorAll('.hacts [data-a]').forEach((b) => setAttr(b, 'data-id', face.id));
  const share = el.querySelector('.hact.share');
  setHidden(share, !ready);
  const at = copied.get(face.id);
  const isCopied = at !== undefined && Date.now() - at < COPIED_MS;
  setClass(share, 'copied', isCopied);
  setAttr(share, 'title', isCopied ? 'Copied' : words('Share link… (⇧⌘C)'));
  setHTML(share, isCopied ? I.check : I.link);

  setAttr(el.querySelector('.dot'), 'class', `dot ${ready ? 'ok' : face.status === 'failed' ? 'bad' : 'work'}`);
  const word = statusWord(group);
  const created = when(face.created_at);
  setText(el.querySelector('.c-status'), created ? `${word} · ${created}` : word);
  setAttr(el, 'aria-label', `${face.title}, ${word}` + (many ? `, ${group.list.length} versions` : ''));
  setHTML(el.querySelector('.c-acts'), cardActions(group));
}

function skeletonGrid() {
  return '<div class="grid">' + '<div class="skel"><i></i><b></b><b></b></div>'.repeat(6) + '</div>';
}

function emptyState(icons, title, text, button) {
  return (
    `<div class="empty">${icons}<b class="display">${esc(title)}</b>` +
    `<p class="dim">${esc(text)}</p>${button}</div>`
  );
}

function noLessons() {
  return emptyState(
    `<div class="strip">${I.rec}<i></i>${MARK(22)}<i></i>${I.play}</div>`,
    'No lessons yet',
    words('Record a class in Zoom on this Mac. When Zoom finishes the file, Quorvella uploads it and makes the lesson — or drop a video here.'),
    `<button class="btn primary" data-a="pick">${I.upload}Upload a video</button>`,
  );
}

function nothingMatches() {
  return emptyState('', 'Nothing matches', 'Try another word, or show all lessons.',
    '<button class="btn" data-a="clear">Show all</button>');
}

function renderSignedOut(s) {
  const button = s.confirm_code
    ? '<button class="btn primary big" data-a="signin" disabled><span class="spin"></span>Waiting for your browser</button>'
    : '<button class="btn primary big" data-a="signin">Sign in with Quorvella</button>';
  return emptyState(
    `<div class="tile">${MARK(32)}</div>`,
    'Sign in to Quorvella',
    words(`Your browser opens ${WEB_HOST} — sign in with Google, LinkedIn, Facebook or email, and this Mac is linked.`),
    button,
  );
}

// The view holds one kind of content at a time; another kind drops the
// frame, so the grid or the folder is built afresh when it comes back.
function plain(box, html) {
  if (box.__kind !== 'plain') {
    box.__kind = 'plain';
    box.__html = null;
  }
  setHTML(box, html);
}
function frame(box, kind, html) {
  if (box.__kind === kind) return false;
  box.__kind = kind;
  box.innerHTML = html;
  box.__html = null;
  return true;
}

function downloadNews(s) {
  for (const lesson of s.lessons || []) {
    const now = dlState(lesson);
    const was = dlSeen.get(lesson.id);
    dlSeen.set(lesson.id, now);
    if (was !== 'running') continue;
    if (now === 'saved') toast(words(`Saved “${lesson.title}” to Movies › Quorvella`));
    else if (now === 'error') toast(`“${lesson.title}”: ${lesson.download.error}`);
  }
}

function renderLessons(s) {
  const box = $('view');
  const lessons = s.lessons || [];
  shown = [];
  if (!s.lessons_loaded && !s.lessons_error) return plain(box, skeletonGrid());
  if (!lessons.length) return plain(box, noLessons());
  const groups = groupsShown(s);
  if (!groups.length) return plain(box, nothingMatches());
  frame(box, 'grid', '<div class="grid" role="list" aria-label="Lessons"></div>');
  shown = groups;
  sel = groups.findIndex((g) => g.key === selKey);
  if (sel < 0) {
    sel = Math.max(0, groups.findIndex((g) => g.ready));
    selKey = groups[sel].key;
  }
  const grid = box.querySelector('.grid');
  const old = new Map(Array.from(grid.children, (el) => [el.dataset.key, el]));
  groups.forEach((group, index) => {
    let el = old.get(group.key);
    if (el) old.delete(group.key);
    else el = cardShell(group, index);
    if (grid.children[index] !== el) grid.insertBefore(el, grid.children[index] || null);
    updateCard(el, group, index === sel, index === sel);
  });
  for (const el of old.values()) el.remove();
  downloadNews(s);
}

// ---- uploads ------------------------------------------------------------------

const barred = (row) =>
  row.state === 'uploading' || row.state === 'making' || (row.pct > 0 && BARRED.includes(row.state));
const NO_UPLOADS = { key: '\u0000none' };

function uploadRow(r) {
  const el = document.createElement('li');
  if (r === NO_UPLOADS) {
    el.className = 'row none dim';
    el.textContent = 'Nothing uploading. New Zoom recordings appear here by themselves.';
    return el;
  }
  el.innerHTML =
    '<span class="r-icon"></span><div class="r-text"><div class="r-title" dir="auto"></div>' +
    '<div class="r-line small dim"><span class="dot" hidden></span><span class="r-say" dir="auto"></span></div>' +
    '<div class="bar" role="progressbar" aria-valuemin="0" aria-valuemax="100" hidden><i></i></div></div>' +
    '<span class="r-act"></span>';
  return el;
}

// The bar's width is written only when it changed, so it moves over its
// transition.
function updateUploadRow(el, r) {
  if (r === NO_UPLOADS) return;
  setAttr(el, 'class', `row ${r.state}`);
  writeUploadRow(el, r, 'r', true, 'btn');
  const bar = el.querySelector('.bar');
  setHidden(bar, !barred(r));
  if (barred(r)) {
    const pct = Math.max(0, Math.min(100, Number(r.pct) || 0));
    setAttr(bar, 'aria-valuenow', Math.round(pct));
    setAttr(bar, 'aria-label', r.title || '');
    const fill = bar.firstElementChild;
    if (fill.style.width !== `${pct}%`) fill.style.width = `${pct}%`;
  }
}

function renderUploads(s) {
  const box = $('view');
  frame(box, 'uploads',
    '<h2 class="sec"><span>From Zoom and your drops</span><span class="u-pause"></span></h2><ul class="list"></ul>' +
      `<button class="dropzone" data-a="pick">${I.upload}<b class="display">Drop videos here</b>` +
      '<span class="small dim">or click to choose MP4 or MOV files</span></button>');
  setHTML(box.querySelector('.u-pause'), s.signed_in
    ? `<button class="link small" data-a="pause">${s.paused ? `${I.play}Resume uploads` : `${I.pause}Pause uploads`}</button>`
    : '');
  const rows = s.uploads || [];
  syncKeyed(box.querySelector('.list'), rows.length ? rows : [NO_UPLOADS], (r) => r.key, uploadRow, updateUploadRow);
}

// ---- the Zoom folder ----------------------------------------------------------

async function askFolder() {
  folderOf = snap ? snap.folder : undefined;
  folder = await invoke('folder_status', {});
  const recent = await invoke('recent_recordings', { n: 5 });
  existing = Array.isArray(recent) && recent.length ? recent : null;
}

function folderLine(f) {
  if (!f) return 'Checking…';
  if (!f.exists) return words('Not created yet — Zoom makes it the first time you record to this computer.');
  if (f.readable) return 'Quorvella is watching this folder.';
  return IS_MAC
    ? "Quorvella can't read this folder — allow it in System Settings › Privacy & Security › Files and Folders."
    : "Quorvella can't read this folder — check that your user may open it.";
}

function offerRow(r) {
  const parts = [dayMonth(new Date(Number(r.when) * 1000))];
  if (Number(r.duration_s) > 0) parts.push(clock(r.duration_s));
  parts.push(`${(Number(r.bytes) / 1e9).toFixed(1)} GB`);
  return (
    `<li class="row"><label class="tickrow"><input type="checkbox" checked data-path="${esc(r.path)}">` +
    `<span class="r-text"><span class="r-title" dir="auto" title="${esc(r.title)}">${esc(r.title)}</span>` +
    `<span class="r-line small dim">${esc(parts.join(' · '))}</span></span></label></li>`
  );
}

function renderFolder(s) {
  const box = $('view');
  frame(box, 'folder', '<div class="f-card"></div><div class="stats"></div><div class="f-offer"></div>' +
    '<p class="tip">In Zoom: Settings › Recording › <i>Store my recordings at</i> shows the folder Zoom uses.</p>');
  const f = folder;
  const name = (f && f.display) || s.folder || '';
  const path = (f && f.path) || s.folder || '';
  setHTML(
    box.querySelector('.f-card'),
    `<div class="ftile">${I.folder}</div><div class="f-text"><div class="f-name display" title="${esc(path)}">${esc(name)}</div>` +
      `<div class="small dim">${esc(folderLine(f))}</div></div>` +
      '<div class="f-acts"><button class="btn" data-a="folder">Change…</button>' +
      (f && f.exists ? `<button class="btn" data-a="reveal" data-path="${esc(f.path)}">${esc(words('Show in Finder'))}</button>` : '') +
      '</div>',
  );
  const done = (s.uploads || []).filter((r) => r.state === 'done').length;
  const stat = (n, caption) => `<div class="stat"><b class="display">${esc(n)}</b><span>${esc(caption)}</span></div>`;
  setHTML(
    box.querySelector('.stats'),
    stat(f && f.readable ? String(f.recordings) : '—', 'recordings in the folder') +
      stat(String(done), 'uploaded recently') +
      stat(s.paused ? 'Paused' : 'On', 'automatic uploads'),
  );
  const offer = existing
    ? '<ul class="list"><li class="row head"><div class="r-text"><b>Recordings already in this folder</b>' +
      '<span class="small dim">New recordings upload by themselves. These older ones only if you choose.</span></div>' +
      `<button class="btn primary" data-a="upload-existing">${esc(existing.length === 1
        ? 'Make lessons from this one' : `Make lessons from these ${existing.length}`)}</button></li>` +
      existing.map(offerRow).join('') + '</ul>'
    : '';
  setHTML(box.querySelector('.f-offer'), offer);
}

// ---- sidebar ------------------------------------------------------------------

function renderNowMini(s) {
  const box = $('now-mini');
  const item = s.signed_in ? nowItem(s, false, 'link small') : null;
  setHidden(box, !item);
  if (!item) return;
  if (nowShown === null) {
    box.innerHTML =
      '<div class="nm" data-go="uploads"><div class="eyebrow">Now</div><div class="nm-title display" dir="auto"></div>' +
      '<div class="nm-line" dir="auto"></div><div class="nm-bar"><i></i></div>' +
      '<div class="nm-stages"><i></i><i></i><i></i><i></i></div><div class="nm-act"></div></div>';
    nowShown = true;
  }
  const card = box.firstElementChild;
  setClass(card, 'held', item.held);
  const title = card.querySelector('.nm-title');
  setText(title, item.title || '');
  setAttr(title, 'title', item.title || '');
  setText(card.querySelector('.nm-line'), item.line);
  const width = `${Math.max(0, Math.min(100, Number(item.pct) || 0))}%`;
  const bar = card.querySelector('.nm-bar i');
  if (bar.style.width !== width) bar.style.width = width;
  card.querySelectorAll('.nm-stages i').forEach((cell, i) => {
    setClass(cell, 'done', i < item.stage);
    setClass(cell, 'on', i === item.stage && !item.held);
    setClass(cell, 'held', i === item.stage && item.held);
  });
  const act = card.querySelector('.nm-act');
  setHidden(act, !item.act);
  setHTML(act, item.act);
}

function renderSide(s) {
  renderNowMini(s);
  document.querySelectorAll('.nav').forEach((b) => {
    const on = b.dataset.go === view;
    setClass(b, 'on', on);
    setAttr(b, 'aria-current', on ? 'page' : null);
  });
  const classes = s.signed_in ? new Set((s.lessons || []).map((l) => l.recording_id || l.id)).size : 0;
  setText($('c-lessons'), classes ? String(classes) : '');
  const active = (s.uploads || []).filter((r) => UP_ACTIVE.includes(r.state)).length;
  const up = $('c-uploads');
  setText(up, active ? String(active) : '');
  setClass(up, 'hot', active > 0);

  const acct = $('acct');
  const acc = accountOf(s);
  if (s.signed_in && acc) {
    const name = acc.name || String(acc.email || '').split('@')[0];
    const plan = acc.plan ? String(acc.plan).charAt(0).toUpperCase() + String(acc.plan).slice(1) : '';
    setHTML(acct, `${avatar(acc, 'avatar')}<span class="a-text"><b>${esc(name)}</b>` +
      `<span class="small mute">${esc(plan ? `${plan} · v${s.version}` : `v${s.version}`)}</span></span>`);
    setAttr(acct, 'aria-label', `Account and settings: ${acc.name || acc.email || name}` + (plan ? `, ${plan}` : ''));
  } else {
    setHTML(acct, `<span class="avatar ghost">${I.globe}</span><span class="a-text"><b>Sign in</b>` +
      `<span class="small mute">v${esc(s.version)}</span></span>`);
    setAttr(acct, 'aria-label', 'Sign in');
  }
  setAttr(acct, 'aria-expanded', menuOpen ? 'true' : 'false');
}

// ---- toolbar and banners ------------------------------------------------------

function banner(cls, icon, bold, tail, buttons, alert) {
  return (
    `<div class="banner ${cls}"${alert ? ' role="alert"' : ''}>${icon}<div class="b-text">${bold}` +
    (tail ? ` <span class="dim">${esc(tail)}</span>` : '') + `</div>${buttons || ''}</div>`
  );
}

function renderToolbar(s) {
  setText($('title'), TITLES[view]);
  const lessonsHere = view === 'lessons' && s.signed_in;
  setHidden($('search'), !lessonsHere);
  const tabs = lessonsHere && (s.lessons || []).length > 0;
  setHidden($('filters'), !tabs);
  setHTML($('filters'), tabs
    ? FILTERS.map(([key, label]) =>
      `<button class="tab${filter === key ? ' on' : ''}" role="tab" aria-selected="${filter === key}" data-filter="${key}">${label}</button>`).join('')
    : '');

  const out = [];
  if (s.update_ready) {
    out.push(banner('violet', I.sparkcut, `<b>Quorvella ${esc(s.update_ready)} is ready</b>`, '— restart to use it.',
      '<button class="btn primary sm" data-a="restart">Restart</button>'));
  }
  if (s.confirm_code) {
    out.push(banner('violet', '', `<span class="dim">Check your browser shows</span> <b class="b-code display">${esc(s.confirm_code)}</b>`,
      '', '<span class="spin"></span>'));
  }
  if (s.folder_error) {
    const tail = IS_MAC
      ? "— new Zoom recordings aren't uploading. Allow Quorvella under Files and Folders."
      : "— new Zoom recordings aren't uploading.";
    const settings = IS_MAC
      ? '<button class="btn sm" data-a="privacy" title="If Quorvella is already on there, turn it off and on again">Open Settings</button>'
      : '<button class="btn sm" data-a="privacy">Show folder</button>';
    out.push(banner('chalk', I.warn, `<b dir="auto">${esc(s.folder_error)}</b>`, tail,
      `<button class="btn primary sm" data-a="ask-folder">${IS_MAC ? 'Ask again' : 'Check again'}</button>${settings}`, true));
  }
  if (editorFail) {
    out.push(banner('', I.warn, "<b>Couldn't open the editor here</b>", '— you can edit in your browser instead.',
      `<button class="btn sm" data-a="edit-browser" data-id="${esc(editorFail)}">Open in browser</button>` +
        `<button class="icon-btn" data-a="dismiss-editor" aria-label="Close">${I.x}</button>`, true));
  }
  if (s.lessons_error && s.signed_in) {
    out.push(banner('', I.globe, `<b>Can't reach ${esc(WEB_HOST)}</b>`, '— uploads wait and continue by themselves.'));
  }
  const converting = foldConverting(s.converting);
  for (const row of converting.named) {
    out.push(banner('chalk', I.warn, `<b dir="auto">${esc(row.title)}</b>`, "— Zoom hasn't converted this recording yet.",
      `<button class="btn sm" data-a="convert" data-path="${esc(row.path)}">Open in Zoom</button>`));
  }
  if (converting.more) {
    out.push(banner('chalk more', I.warn, `<b>${esc(converting.more.text)}</b>`, '',
      `<button class="btn sm" data-a="convert" data-path="${esc(converting.more.path)}">Open in Zoom</button>`));
  }
  const box = $('banners');
  setHidden(box, out.length === 0);
  setHTML(box, out.join(''));
}

// ---- sheets -------------------------------------------------------------------

function menuSheet(s) {
  const item = (a, label, hint = '', extra = '') =>
    `<button class="mi" role="menuitem" tabindex="-1" data-a="${a}"${extra}><span class="mi-label">${label}</span>` +
    (hint ? `<span class="hint">${esc(hint)}</span>` : '') + '</button>';
  const on = Boolean(s.autostart);
  return (
    (s.signed_in
      ? item('web', `${I.globe}Open ${esc(WEB_HOST)}`)
      : item('signin', `${I.globe}Sign in with Quorvella`)) +
    item('autostart', `Open at login<span class="sr">${on ? ', on' : ', off'}</span>`).replace('</button>', `<span class="sw${on ? ' on' : ''}" aria-hidden="true"><i></i></span></button>`) +
    item('welcome', 'Setup guide') +
    item('updates', 'Check for updates') +
    item('about', 'About Quorvella', `v${s.version}`) +
    '<hr>' +
    (s.signed_in ? item('signout', 'Sign out') + item('delete-account', 'Delete account…') : '') +
    item('quit', 'Quit Quorvella', words('⌘Q'))
  );
}

function versionText(l) {
  if (l.working) return `Making · ${pctOf(l.pct)}%`;
  if (l.status === 'failed') return 'Failed';
  if (Number(l.duration_s) > 0) return clock(l.duration_s);
  return 'Ready';
}

function versionPart(l) {
  return `<span class="v-text"><b>${esc(l.badge || 'Original')}</b> <span class="small dim">${esc(versionText(l))}</span></span>`;
}

function versionRow(l) {
  const id = esc(l.id);
  const ready = l.status === 'done';
  return (
    `<li class="vrow" data-id="${id}">${versionPart(l)}<span class="v-acts">` +
    (ready
      ? `<button class="btn sm primary" data-a="edit" data-id="${id}">Edit</button>${dlButton(l)}` +
        `<button class="icon-btn" data-a="share" data-id="${id}" title="Share link…" aria-label="Share link">${I.link}</button>`
      : '') +
    `<button class="icon-btn" data-a="open" data-id="${id}" title="Open lesson page" aria-label="Open lesson page">${I.open}</button>` +
    '</span></li>'
  );
}

function versionsSheet() {
  const box = $('versions');
  const group = versionsOf === null ? null : shown.find((g) => g.key === versionsOf) || null;
  if (!group) {
    setHTML(box, '');
    box.__ids = null;
    return false;
  }
  const ids = group.list.map((l) => l.id).join('\n');
  // Under the keyboard only the texts change, so the focus stays put.
  if (box.contains(document.activeElement) && box.__ids === ids) {
    group.list.forEach((l, i) => {
      const row = box.querySelectorAll('.vrow')[i];
      const part = row && row.querySelector('.v-text');
      if (part && part.outerHTML !== versionPart(l)) part.outerHTML = versionPart(l);
    });
    return true;
  }
  box.__ids = ids;
  setHTML(
    box,
    `<div class="s-head"><b class="display" dir="auto">${esc(group.face.title)}</b>` +
      `<button class="icon-btn" data-a="close-versions" aria-label="Close">${I.x}</button></div>` +
      `<ul class="vlist">${group.list.map(versionRow).join('')}</ul>`,
  );
  return true;
}

function shareSheet() {
  const lesson = confirmShare === null ? null : lessonById(confirmShare);
  const box = $('confirm');
  if (!lesson) {
    setHTML(box, '');
    return false;
  }
  setHTML(
    box,
    `<b class="display s-title">Share “${esc(lesson.title)}”?</b>` +
      '<p class="dim">Anyone with the link can watch this lesson. You can turn the link off again on the lesson page.</p>' +
      '<div class="s-acts"><button class="btn" data-a="cancel-share">Cancel</button>' +
      `<button class="btn primary" data-a="share-confirmed" data-id="${esc(lesson.id)}">${I.link}Copy link</button></div>`,
  );
  return true;
}

function renderSheets(s) {
  const menu = $('menu');
  setHidden(menu, !menuOpen);
  if (menuOpen) setHTML(menu, menuSheet(s));
  const versions = versionsSheet();
  setHidden($('versions'), !versions);
  const confirm = shareSheet();
  setHidden($('confirm'), !confirm);
  setHidden($('veil'), !versions && !confirm);
}

function focusOpened() {
  const which = opening;
  opening = null;
  const target =
    which === 'menu' ? $('menu').querySelector('.mi')
      : which === 'confirm' ? $('confirm').querySelector('.btn.primary')
        : which === 'versions' ? $('versions').querySelector('button') : null;
  if (target && !target.closest('[hidden]')) target.focus({ preventScroll: true });
}

// ---- render and tick ----------------------------------------------------------

function renderContent(s) {
  if (view === 'uploads') {
    shown = [];
    renderUploads(s);
  } else if (view === 'folder') {
    shown = [];
    renderFolder(s);
  } else if (!s.signed_in) {
    shown = [];
    plain($('view'), renderSignedOut(s));
  } else {
    renderLessons(s);
  }
}

function render(s) {
  snap = s;
  // A folder chosen elsewhere, or stored after the 1500 ms recheck, has other
  // facts: ask again for the folder now shown.
  if (view === 'folder') {
    if (folderOf === undefined) folderOf = s.folder;
    else if (folderOf !== s.folder) askFolder().then(tick);
  }
  renderSide(s);
  announceUploads(s);
  renderToolbar(s);
  renderContent(s);
  renderSheets(s);
  focusOpened();
  if (!document.body.classList.contains('ready')) document.body.classList.add('ready');
}

// ---- what a render draws from ---------------------------------------------------

// Everything the page draws besides the snapshot: its own choices, the
// folder's answers, the "Copied" marks still shown, the local date that
// "Today" and "Yesterday" depend on, and the second of a retry countdown.
function renderInputs(s) {
  const now = new Date();
  const copiedNow = [];
  for (const [id, at] of copied) if (now.getTime() - at < COPIED_MS) copiedNow.push(id);
  const counting = (s.uploads || []).some((r) => r.next_try !== null && r.next_try !== undefined);
  return JSON.stringify([
    s, view, filter, query, selKey, sel, menuOpen, confirmShare, versionsOf, editorFail,
    folder, existing, folderOf === undefined ? null : folderOf, opening, copiedNow,
    now.toDateString(), now.getTimezoneOffset(), counting ? Math.round(now.getTime() / 1000) : 0,
  ]);
}

// True when the page would draw what it already shows: then a tick stops
// after the snapshot call.
const sameAsDrawn = drawGuard(renderInputs);

async function tick() {
  // Nobody looks at a hidden or minimised window: a long lesson list is not
  // made every second for nothing.
  if (snap && document.visibilityState !== 'visible') return;
  const seq = ++tickSent;
  try {
    const s = await invoke('snapshot', {});
    if (!s || seq <= tickDrawn) return;
    tickDrawn = seq;
    if (sameAsDrawn(s)) return;
    render(s);
  } catch (e) {
    pageError('render: ' + (e && e.stack ? e.stack : String(e)));
  }
}

// ---- sections and selection ---------------------------------------------------

async function go(section) {
  if (!SECTIONS.includes(section) || section === view) return;
  view = section;
  selKey = null;
  sel = -1;
  history.replaceState(null, '', '#' + section);
  const box = $('view');
  box.__kind = null;
  box.classList.remove('fade');
  void box.offsetWidth; // a forced layout restarts the motion
  box.classList.add('fade');
  if (section === 'folder') await askFolder();
  await tick();
}

async function selectLesson(id) {
  if (!id) return;
  if (view !== 'lessons') await go('lessons');
  const group = groupLessons(allLessons()).find((g) => g.list.some((l) => l.id === id));
  if (!group) return;
  filter = 'all';
  query = '';
  $('q').value = '';
  selKey = group.key;
  await tick();
  setTimeout(() => {
    const card = cardOf(selKey);
    if (card) card.scrollIntoView({ block: 'center', behavior: 'smooth' });
  }, 80);
}

const cardOf = (key) =>
  Array.from($('view').querySelectorAll('.grid > .card')).find((el) => el.dataset.key === key) || null;

function selectAt(index) {
  if (!shown.length) return;
  sel = Math.max(0, Math.min(shown.length - 1, index));
  selKey = shown[sel].key;
  const cards = Array.from($('view').querySelectorAll('.grid > .card'));
  cards.forEach((el, i) => updateCard(el, shown[i], i === sel, i === sel));
  const el = cards[sel];
  if (el) {
    el.scrollIntoView({ block: 'nearest', behavior: 'smooth' });
    el.focus({ preventScroll: true });
  }
}

function columns() {
  const grid = $('view').querySelector('.grid');
  if (!grid) return 1;
  return Math.max(1, getComputedStyle(grid).gridTemplateColumns.split(' ').filter(Boolean).length);
}

// ---- actions ------------------------------------------------------------------

const closeSheets = () => {
  menuOpen = false;
  confirmShare = null;
  versionsOf = null;
};

async function copyLink(id) {
  await invoke('copy_share', { id });
  copied.set(id, Date.now());
  setTimeout(tick, 1500);
}

const ACTIONS = {
  ...rowActions(lessonById),
  signin: async () => { await invoke('sign_in', {}); },
  signout: async () => { menuOpen = false; await invoke('sign_out', {}); },
  account: async () => {
    menuOpen = !menuOpen;
    confirmShare = null;
    versionsOf = null;
    if (menuOpen) opening = 'menu';
  },
  pick: async () => {
    await invoke('pick_files', {});
    await go('uploads');
  },
  pause: async () => { await invoke('toggle_pause', {}); },
  folder: async () => {
    await invoke('change_folder', {});
    setTimeout(() => {
      invoke('folder_status', {}).then((answer) => {
        folder = answer;
        folderOf = snap ? snap.folder : undefined;
        return tick();
      });
    }, FOLDER_AGAIN_MS);
  },
  autostart: async () => { await invoke('set_autostart', { on: !(snap && snap.autostart) }); },
  welcome: async () => { menuOpen = false; await invoke('open_welcome', {}); },
  updates: async () => {
    menuOpen = false;
    await invoke('check_updates', {});
    toast('Checking for updates…');
  },
  about: async () => { menuOpen = false; await invoke('about', {}); },
  web: async () => { menuOpen = false; await invoke('open_dashboard', {}); },
  edit: async ({ id }) => {
    toast('Opening the editor…');
    versionsOf = null;
    const lesson = lessonById(id);
    try {
      await invoke('open_editor', { id, title: lesson ? lesson.title : '' });
      editorFail = null;
    } catch (e) {
      if (typeof e === 'string' && e.startsWith('EDITOR_UNAVAILABLE')) {
        editorFail = id;
        return;
      }
      throw e;
    }
  },
  'edit-browser': async ({ id }) => {
    editorFail = null;
    await invoke('open_editor_in_browser', { id });
  },
  'dismiss-editor': async () => { editorFail = null; },
  privacy: async () => {
    await invoke('open_privacy', {});
    // Only the other platform has a privacy pane to turn Quorvella on in.
    if (IS_MAC) toast('If Quorvella is already on there, turn it off and on again');
  },
  versions: async ({ key }) => {
    versionsOf = key;
    menuOpen = false;
    confirmShare = null;
    opening = 'versions';
  },
  'close-versions': async () => { versionsOf = null; },
  share: async ({ id }) => {
    const lesson = lessonById(id);
    if (lesson && !lesson.shared) {
      confirmShare = id;
      versionsOf = null;
      menuOpen = false;
      opening = 'confirm';
      return;
    }
    await copyLink(id);
    toast('Link copied');
  },
  'cancel-share': async () => { confirmShare = null; },
  'share-confirmed': async ({ id }) => {
    confirmShare = null;
    await copyLink(id);
    toast('Link copied — anyone with it can watch');
  },
  'upload-existing': async () => {
    const paths = Array.from($('view').querySelectorAll('.f-offer input[type="checkbox"]:checked'), (b) => b.dataset.path);
    existing = null;
    const n = paths.length ? Number(await invoke('enqueue_paths', { paths })) || 0 : 0;
    toast(n === 0 ? 'Nothing new to upload' : n === 1 ? '1 recording queued' : `${n} recordings queued`);
    if (n > 0) await go('uploads');
  },
  'delete-account': async () => {
    await invoke('delete_account', {});
    toast(`Opening your account on ${WEB_HOST}`);
  },
  clear: async () => {
    query = '';
    $('q').value = '';
    filter = 'all';
  },
};

async function run(name, args = {}) {
  const action = ACTIONS[name];
  if (!action) return;
  try {
    await action(args);
  } catch (e) {
    toast(typeof e === 'string' && e ? e : 'Something went wrong');
  } finally {
    await tick();
  }
}

const argsOf = (el) => ({ id: el.dataset.id, key: el.dataset.key, path: el.dataset.path });

document.addEventListener('click', (e) => {
  const el = e.target.closest('[data-a]');
  if (el) {
    if (!el.disabled) run(el.dataset.a, argsOf(el));
    return;
  }
  let changed = false;
  const goEl = e.target.closest('[data-go]');
  const filterEl = e.target.closest('[data-filter]');
  const card = e.target.closest('.grid > .card');
  if (goEl) go(goEl.dataset.go);
  else if (filterEl) {
    filter = filterEl.dataset.filter;
    changed = true;
  } else if (card) {
    selKey = card.dataset.key;
    changed = true;
  }
  if ((menuOpen || confirmShare !== null || versionsOf !== null) && !e.target.closest('.sheet')) {
    closeSheets();
    changed = true;
  }
  if (changed) tick();
});

document.addEventListener('dblclick', (e) => {
  if (e.target.closest('[data-a]')) return;
  const card = e.target.closest('.grid > .card');
  if (!card) return;
  const group = shown.find((g) => g.key === card.dataset.key);
  if (group && group.face.status === 'done') run('edit', { id: group.face.id });
});

$('q').addEventListener('input', () => {
  query = $('q').value;
  tick();
});

// ---- keyboard -----------------------------------------------------------------

// Tab stays inside an open centred sheet.
function trapTab(sheet, e) {
  const buttons = Array.from(sheet.querySelectorAll('button:not(:disabled)'));
  if (!buttons.length) return;
  e.preventDefault();
  const i = buttons.indexOf(document.activeElement);
  const next = i < 0 ? (e.shiftKey ? buttons.length - 1 : 0) : (i + (e.shiftKey ? -1 : 1) + buttons.length) % buttons.length;
  buttons[next].focus();
}

// Only keys the menu bar does not own: the menu sends the others as events.
document.addEventListener('keydown', (e) => {
  const anySheet = menuOpen || confirmShare !== null || versionsOf !== null;
  const inSearch = e.target === $('q');
  if (e.key === 'Escape') {
    if (anySheet) {
      e.preventDefault();
      closeSheets();
      tick().then(() => {
        const card = cardOf(selKey);
        if (card) card.focus({ preventScroll: true });
      });
    } else if (inSearch) {
      $('q').blur();
    }
    return;
  }
  if (menuOpen) {
    if (['ArrowUp', 'ArrowDown', 'Home', 'End'].includes(e.key)) menuKeys($('menu'), e);
    return;
  }
  if (e.key === 'Tab') {
    if (confirmShare !== null && !$('confirm').hidden) trapTab($('confirm'), e);
    else if (versionsOf !== null && !$('versions').hidden) trapTab($('versions'), e);
    return;
  }
  if (anySheet || view !== 'lessons' || inSearch || e.metaKey || e.ctrlKey || e.altKey) return;
  if (!shown.length) return;
  const step = { ArrowRight: 1, ArrowLeft: -1, ArrowDown: columns(), ArrowUp: -columns() }[e.key];
  if (step !== undefined) {
    e.preventDefault();
    selectAt((sel < 0 ? 0 : sel) + step);
    return;
  }
  if (e.key === 'Enter') {
    if (e.target.closest('button, input, a, textarea, select')) return;
    const group = selectedGroup();
    if (group) {
      e.preventDefault();
      run('open', { id: group.face.id });
    }
  }
});

// ---- events -------------------------------------------------------------------

listen('section', (event) => go(event && event.payload));

listen('menu', async (event) => {
  const name = String((event && event.payload) || '');
  if (name.startsWith('view:')) {
    await go(name.slice(5));
    return;
  }
  if (!document.hasFocus()) return;
  if (name === 'find') {
    if (view !== 'lessons') await go('lessons');
    $('q').focus();
    return;
  }
  if (!['edit', 'download', 'share', 'web'].includes(name)) return;
  const group = selectedGroup();
  if (!group) {
    toast('Select a lesson first');
    return;
  }
  const face = group.face;
  if (name === 'web') run('open', { id: face.id });
  else if (face.status !== 'done') toast("That lesson isn't ready yet");
  else run(name, { id: face.id });
});

listen('select', async (event) => {
  await Promise.resolve(invoke('take_pending_select', {})).catch(() => null);
  await selectLesson(event && event.payload);
});

listen('drop-hover', (event) => setHidden($('drop'), !(event && event.payload)));

listen('dropped', (event) => {
  const n = Number(event && event.payload) || 0;
  setHidden($('drop'), true);
  toast(n === 0 ? 'Only MP4 or MOV videos' : n === 1 ? '1 video queued' : `${n} videos queued`);
  if (n > 0) go('uploads');
});

function focused() {
  Promise.resolve(invoke('popover_opened', {})).catch(() => {});
  tick();
}

onWindowFocused(focused);

document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible') tick();
});

// Only the other platform draws the window's buttons over the page; here the
// desktop keeps its own title bar to move the window by.
if (IS_MAC) {
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !e.target.closest('[data-drag]') || e.target.closest('button, input')) return;
    startWindowDrag();
  });
}

// ---- start --------------------------------------------------------------------

// After a notification click the window opens with a lesson waiting; it is
// shown once the lessons are in, or never if they do not come.
async function pendingSelect() {
  const id = await invoke('take_pending_select', {});
  if (!id) return;
  const started = Date.now();
  const timer = setInterval(() => {
    if (snap && snap.lessons_loaded) {
      clearInterval(timer);
      selectLesson(id);
    } else if (Date.now() - started >= SELECT_LIMIT_MS) {
      clearInterval(timer);
    }
  }, SELECT_EVERY_MS);
}

function localize() {
  for (const el of document.querySelectorAll('[title]')) el.title = words(el.title);
  for (const el of document.querySelectorAll('[aria-keyshortcuts]')) {
    el.setAttribute('aria-keyshortcuts', words(el.getAttribute('aria-keyshortcuts')));
  }
  for (const el of document.querySelectorAll('.kh')) el.textContent = words(el.textContent);
}

async function start() {
  // The strip makes room for the other platform's window buttons; here the
  // desktop draws a title bar of its own.
  if (!IS_MAC) {
    document.querySelector('.drag-strip').remove();
    $('side').classList.add('no-strip');
  }
  $('ni-lessons').innerHTML = I.grid;
  $('ni-uploads').innerHTML = I.upload;
  $('ni-folder').innerHTML = I.folder;
  $('si').innerHTML = I.search;
  $('dropicon').innerHTML = I.upload;
  $('upbtn').innerHTML = `${I.plus}Upload`;
  localize();
  if (view === 'folder') await askFolder();
  await tick();
  await pendingSelect();
}

start();
whileVisibleEvery(1000, tick);
})();
