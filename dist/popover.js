// The popover: what happens now, the uploads that need the teacher, the five
// most recent lesson classes, banners, sign-in and the two sheets. Drawn
// from the snapshot once a second while it is in use; everything is keyed
// and written only where it changed, so hover, focus and transitions
// survive the refresh.
(() => {
'use strict';

const WEB_HOST = '@QUORVELLA_SERVICE_HOST@';
const $ = (id) => document.getElementById(id);
const IS_MAC = PLATFORM === 'mac';
const PAGE = window.__QUORVELLA__ || null;
// Inside the application on Linux the application menu's items with keys are
// shortcuts of this window too; those keys reach the native side (and come
// back as `menu` events), so the page must not act on them a second time.
const WINDOW_OWNS_MENU_KEYS = Boolean(PAGE) && !IS_MAC;

const STAGES = [['found', 'Found'], ['upload', 'Uploading'], ['making', 'Making'], ['ready', 'Ready']];
const LOCAL_STAGES = [['found', 'Found'], ['making', 'Making'], ['upload', 'Uploading'], ['ready', 'Ready']];

const KEYS = [
  ['Open Quorvella from anywhere', '⌥⌘L'],
  ['Move between lessons', '↑ ↓'],
  ['Open lesson', '↩'],
  ['Share link (twice to confirm)', '⇧⌘C'],
  ['Edit', '⌘E'],
  ['Download', '⌘D'],
  ['Upload a video', '⌘U'],
  ['Pause / resume uploads', '⌘P'],
  ['Keep window open', '⌘K'],
  ['Close', 'esc'],
];

const ARM_MS = 5000;
const COPIED_MS = 1400;
const BURST_MS = 1400;
const DONE_SHOWN_S = 1800;

let snap = null;
let selKey = null;
let sel = 0;
let sheet = null;
const copied = new Map();
let armShare = null;
let armTimer = null;
let popGroups = [];
let nowShown = null;
// Answers may come back in any order; only a newer one than the last drawn
// is drawn, so the page never steps back to an older state.
let tickSent = 0;
let tickDrawn = 0;

// ---- the Now card -----------------------------------------------------------------

function nowShell(item) {
  const stages = item.local ? LOCAL_STAGES : STAGES;
  return (
    '<div class="now-card">' +
    '<div class="now-head">' +
    ringSVG(0, 'big') +
    '<div class="now-text"><div class="eyebrow">Now</div>' +
    '<div class="now-title display" dir="auto"></div>' +
    '<div class="now-line"><span class="now-note" dir="auto"></span><span class="now-retry"></span></div></div>' +
    '<button class="icon-btn now-pause" data-a="pause" aria-keyshortcuts="' + esc(words('Meta+P')) + '"></button>' +
    '</div>' +
    '<div class="now-act"></div>' +
    '<ol class="stages" aria-label="Stages">' +
    stages.map(([key, label]) => `<li class="stage" data-stage="${key}"><i></i><span>${esc(label)}</span></li>`).join('') +
    '</ol>' +
    '<div class="now-more small dim" hidden></div>' +
    '</div>'
  );
}

function renderNow(s, item) {
  const box = $('now');
  if (!item) {
    setHidden(box, true);
    nowShown = null;
    return;
  }
  setHidden(box, false);
  if (nowShown !== item.key) {
    box.innerHTML = nowShell(item);
    box.__html = null;
    nowShown = item.key;
  }
  const card = box.firstElementChild;
  const title = card.querySelector('.now-title');
  setText(title, item.title);
  setAttr(title, 'title', item.title);
  // The countdown sits on a line of its own, so a long note never hides it.
  const parts = item.parts || { text: item.line, retry: '' };
  setText(card.querySelector('.now-note'), parts.text);
  const retry = card.querySelector('.now-retry');
  setText(retry, parts.retry);
  setHidden(retry, !parts.retry);
  const ring = card.querySelector('.ring');
  setRing(ring, item.stage === 0 ? 0 : item.pct);
  setClass(ring, 'held', item.held);
  const pause = card.querySelector('.now-pause');
  setHidden(pause, item.stage > 1);
  const tip = words(s.paused ? 'Resume uploads (⌘P)' : 'Pause uploads (⌘P)');
  setAttr(pause, 'title', tip);
  setAttr(pause, 'aria-label', s.paused ? 'Resume uploads' : 'Pause uploads');
  setHTML(pause, s.paused ? I.play : I.pause);
  const act = card.querySelector('.now-act');
  setHidden(act, !item.act);
  setHTML(act, item.act);
  card.querySelectorAll('.stage').forEach((cell, i) => {
    setClass(cell, 'done', i < item.stage);
    setClass(cell, 'on', i === item.stage && !item.held);
    setClass(cell, 'held', i === item.stage && item.held);
    setAttr(cell, 'aria-current', i === item.stage ? 'step' : null);
  });
  const nowRow = item.row || null;
  const more = (s.uploads || []).filter(
    (r) => r !== nowRow && ['making', 'uploading', 'waiting', 'queued', 'paused'].includes(r.state),
  ).length;
  const moreEl = card.querySelector('.now-more');
  setHidden(moreEl, more === 0);
  setText(moreEl, more > 0 ? `${more} more in the queue` : '');
}

// ---- From this Mac --------------------------------------------------------------

const QUEUE_STATES = ['failed', 'skipped', 'signin', 'offline', 'trouble', 'checking', 'account', 'blocked',
  'conflict', 'queued', 'limit'];

function queueRow() {
  const el = document.createElement('li');
  el.innerHTML =
    '<span class="up-icon"></span>' +
    '<div class="up-text">' +
    '<div class="up-title" dir="auto"></div>' +
    '<div class="up-line small dim"><span class="dot" hidden></span><span class="up-say" dir="auto"></span></div></div>' +
    '<span class="up-act"></span>';
  return el;
}

function updateQueueRow(el, r) {
  setAttr(el, 'class', `up ${r.state}`);
  writeUploadRow(el, r, 'up', false, 'link small');
}

// A finished row stays in the list for a while (Unix seconds now).
const doneStillShown = (r, nowSec) => r.state === 'done' && nowSec - r.at < DONE_SHOWN_S;

function renderQueue(s, item) {
  const box = $('queue');
  const nowSec = Date.now() / 1000;
  const rows = (s.uploads || []).filter((r) => {
    if (item && item.row === r) return false;
    if (QUEUE_STATES.includes(r.state)) return true;
    return doneStillShown(r, nowSec);
  });
  setHidden(box, rows.length === 0);
  if (!box.__frame) {
    box.innerHTML = `<h2 class="sec">${esc(words('From this Mac'))}</h2><ul class="card up-list"></ul>`;
    box.__frame = true;
  }
  syncKeyed(box.querySelector('.up-list'), rows, (r) => r.key, queueRow, updateQueueRow);
}

// ---- Recent lessons ------------------------------------------------------------

function skeletons() {
  return `<h2 class="sec">Recent lessons</h2>` + '<div class="skel"></div>'.repeat(3);
}

function emptyPanel() {
  return (
    '<h2 class="sec">Recent lessons</h2><div class="empty">' +
    `<div class="strip">${I.rec}<i></i>${MARK(18)}<i></i>${I.play}</div>` +
    '<b>No lessons yet</b>' +
    `<p class="small dim">${esc(words(
      'Record a class in Zoom on this Mac. When Zoom finishes the file, Quorvella uploads it — or drop a video here.',
    ))}</p></div>`
  );
}

function frame() {
  return (
    '<h2 class="sec"><span>Recent lessons</span>' +
    `<button class="link small" data-a="web">${I.grid}All lessons</button></h2>` +
    '<div class="lerr small mute" hidden></div>' +
    '<div class="rows" role="list"></div>'
  );
}

function rowShell(group, index) {
  const el = document.createElement('div');
  el.className = 'row rise';
  el.setAttribute('role', 'listitem');
  el.dataset.key = group.key;
  el.style.animationDelay = `${30 * Math.min(index, 5)}ms`;
  el.innerHTML =
    '<div class="thumb-box">' +
    '<button class="thumb" data-a="open" tabindex="-1" aria-label="Open lesson">' +
    '<img class="poster" alt="" hidden>' +
    `<span class="veil" hidden>${ringSVG(0)}</span>` +
    '<span class="dur" hidden></span>' +
    `<span class="burst" aria-hidden="true">${I.check}</span>` +
    '</button>' +
    '<button class="chip" data-a="versions" title="Show all versions" hidden><span>×</span><b></b></button>' +
    '</div>' +
    '<div class="info">' +
    '<div class="title" dir="auto"></div>' +
    '<div class="st"><span class="dot"></span><span class="line"></span></div>' +
    '<span class="sr desc"></span>' +
    '<div class="acts"></div>' +
    '</div>';
  const img = el.querySelector('.poster');
  img.addEventListener('load', () => setClass(img, 'in', true));
  img.addEventListener('error', () => setHidden(img, true));
  return el;
}

function lessonLine(group) {
  const face = group.face;
  if (face.working) return face.status === 'queued' ? 'Waiting to start' : `Making the lesson · ${pctOf(face.pct)}%`;
  if (face.status === 'failed') return face.note ? plainNote(face.note, true) : "Couldn't make this lesson";
  if (group.making) return `Ready · ${group.making.badge || 'new'} version ${pctOf(group.making.pct)}%`;
  return face.badge ? `Ready · ${face.badge}` : 'Ready';
}

function shareControl(face) {
  const id = esc(face.id);
  const at = copied.get(face.id);
  if (at !== undefined && Date.now() - at < COPIED_MS) {
    return `<span class="copied small">${I.check}Copied</span>`;
  }
  if (armShare === face.id) {
    return `<button class="link small armed" data-a="share-confirmed" data-id="${id}" title="Anyone with the link can watch">${I.link}Make public &amp; copy</button>`;
  }
  return `<button class="link small" data-a="share" data-id="${id}">${I.link}${face.shared ? 'Copy link' : 'Share link'}</button>`;
}

function downloadControl(face) {
  const id = esc(face.id);
  const d = face.download;
  if (d && d.path) {
    const tip = esc(words('Show in Finder'));
    return `<button class="icon-btn secondary" data-a="reveal" data-path="${esc(d.path)}" title="${tip}" aria-label="${tip}">${I.folder}</button>`;
  }
  if (d && !d.error) {
    return `<span class="dl small" title="${esc(words('Downloading the MP4 to Movies › Quorvella'))}">${I.download}${esc(pctText(d.pct))}</span>`;
  }
  const tip = d && d.error ? d.error : words('Download MP4 (⌘D)');
  return `<button class="icon-btn" data-a="download" data-id="${id}" title="${esc(tip)}" aria-label="Download" aria-keyshortcuts="${esc(words('Meta+D'))}">${I.download}</button>`;
}

function actions(group) {
  const face = group.face;
  const id = esc(face.id);
  if (face.working) return `<button class="link small" data-a="open" data-id="${id}">${I.open}Open</button>`;
  if (face.status === 'failed') {
    return (
      (canRetry(face) ? `<button class="link small" data-a="retry-lesson" data-id="${id}">${I.retry}Try again</button>` : '') +
      `<button class="link small" data-a="pick">${I.upload}Upload a file</button>`
    );
  }
  return (
    shareControl(face) +
    `<button class="icon-btn" data-a="edit" data-id="${id}" title="${esc(words('Edit (⌘E)'))}" aria-label="Edit" aria-keyshortcuts="${esc(words('Meta+E'))}">${I.edit}</button>` +
    `<button class="icon-btn" data-a="open" data-id="${id}" title="${esc(words('Open lesson (↩)'))}" aria-label="Open lesson">${I.open}</button>` +
    downloadControl(face)
  );
}

function updateRow(el, group, selected) {
  const face = group.face;
  setClass(el, 'sel', selected);
  setAttr(el, 'aria-current', selected ? 'true' : null);
  const title = el.querySelector('.title');
  setText(title, face.title);
  setAttr(title, 'title', face.title);
  el.querySelectorAll('[data-a="open"].thumb').forEach((b) => setAttr(b, 'data-id', face.id));

  // The ready burst plays only for a change seen on screen.
  if (el.__status !== undefined && el.__status !== 'done' && face.status === 'done') {
    setClass(el, 'just-ready', true);
    clearTimeout(el.__burst);
    el.__burst = setTimeout(() => setClass(el, 'just-ready', false), BURST_MS);
  }
  el.__status = face.status;

  const chip = el.querySelector('.chip');
  const many = group.list.length > 1;
  setHidden(chip, !many);
  if (many) {
    setAttr(chip, 'data-id', face.id);
    setAttr(chip, 'aria-label', `${group.list.length} versions`);
    setText(chip.querySelector('b'), String(group.list.length));
  }

  // A re-signed address alone never reloads the picture.
  setPoster(el, el.querySelector('.poster'), face);

  const veil = el.querySelector('.veil');
  setHidden(veil, !face.working);
  if (face.working) setRing(veil.querySelector('.ring'), face.pct);
  const dur = el.querySelector('.dur');
  const showDur = face.status === 'done' && Number(face.duration_s) > 0;
  setHidden(dur, !showDur);
  setText(dur, showDur ? clock(face.duration_s) : '');

  const dot = el.querySelector('.dot');
  const dotClass = face.status === 'done' ? 'ok' : face.status === 'failed' ? 'bad' : 'work';
  setAttr(dot, 'class', `dot ${dotClass}`);
  const line = el.querySelector('.line');
  setText(line, lessonLine(group));
  const failed = face.status === 'failed';
  const long = failed ? (face.note ? plainNote(face.note, false) : "Couldn't make this lesson") : null;
  setClass(el.querySelector('.st'), 'wrap', failed);
  setAttr(line, 'title', long);
  const desc = el.querySelector('.desc');
  setText(desc, long || '');
  if (!desc.id) desc.id = 'desc-' + Math.random().toString(36).slice(2);
  setAttr(el, 'aria-describedby', long ? desc.id : null);

  const acts = el.querySelector('.acts');
  setHTML(acts, actions(group));
  if (long) acts.querySelectorAll('button').forEach((b) => setAttr(b, 'aria-describedby', desc.id));
}

function renderLessons(s, item) {
  const box = $('lessons');
  const dropFrame = () => {
    box.__frame = false;
  };
  if (!s.signed_in) {
    dropFrame();
    popGroups = [];
    setHTML(box, '');
    return;
  }
  const lessons = s.lessons || [];
  if (!s.lessons_loaded && !s.lessons_error) {
    dropFrame();
    popGroups = [];
    setHTML(box, skeletons());
    return;
  }
  if (!lessons.length) {
    dropFrame();
    popGroups = [];
    setHTML(box, emptyPanel());
    return;
  }
  if (!box.__frame) {
    box.innerHTML = frame();
    box.__html = null;
    box.__frame = true;
  }
  const err = box.querySelector('.lerr');
  setHidden(err, !s.lessons_error);
  setText(err, s.lessons_error || '');

  const nowId = item && item.id;
  popGroups = groupLessons(lessons)
    .filter((g) => !(g.list.length === 1 && nowId && g.face.id === nowId))
    .slice(0, 5);
  if (!popGroups.some((g) => g.key === selKey)) {
    const pick = popGroups.find((g) => g.ready) || popGroups[0] || null;
    selKey = pick ? pick.key : null;
  }
  sel = Math.max(0, popGroups.findIndex((g) => g.key === selKey));

  const list = box.querySelector('.rows');
  const existing = new Map(Array.from(list.children, (el) => [el.dataset.key, el]));
  popGroups.forEach((group, index) => {
    let el = existing.get(group.key);
    if (el) existing.delete(group.key);
    else el = rowShell(group, index);
    if (list.children[index] !== el) list.insertBefore(el, list.children[index] || null);
    updateRow(el, group, group.key === selKey);
  });
  for (const el of existing.values()) el.remove();
}

// ---- banners, sign-in, sheets ---------------------------------------------------

function banners(s) {
  const out = [];
  if (s.update_ready) {
    out.push(
      `<div class="banner violet">${I.sparkcut}<div class="b-text"><b>Quorvella ${esc(s.update_ready)} is ready</b>` +
        '<span class="small dim">Restart to use the new version.</span></div>' +
        '<button class="btn primary small-btn" data-a="restart">Restart</button></div>',
    );
  }
  if (s.confirm_code) {
    out.push(
      '<div class="banner violet"><div class="b-text"><span class="small dim">Check your browser shows</span>' +
        `<span class="b-code display">${esc(s.confirm_code)}</span></div><span class="spin"></span></div>`,
    );
  }
  if (s.folder_error) {
    out.push(
      `<div class="banner chalk" role="alert">${I.warn}<div class="b-text"><b dir="auto">${esc(s.folder_error)}</b>` +
        "<span class=\"small dim\">New recordings aren't uploading.</span>" +
        `<span class="b-acts"><button class="btn primary small-btn" data-a="ask-folder">${IS_MAC ? 'Ask again' : 'Check again'}</button>` +
        `<button class="btn small-btn" data-a="privacy">${esc(words('Settings'))}</button></span></div></div>`,
    );
  }
  if (s.lessons_error && s.signed_in) {
    out.push(
      `<div class="banner">${I.globe}<div class="b-text"><b>Can't reach ${esc(WEB_HOST)}</b>` +
        '<span class="small dim">Uploads wait and continue by themselves.</span></div></div>',
    );
  }
  const converting = foldConverting(s.converting);
  for (const row of converting.named) {
    out.push(
      `<div class="banner chalk">${I.warn}<div class="b-text"><b dir="auto">${esc(row.title)}</b>` +
        "<span class=\"small dim\">Zoom hasn't converted this recording yet.</span></div>" +
        `<button class="btn small-btn" data-a="convert" data-path="${esc(row.path)}">Open in Zoom</button></div>`,
    );
  }
  if (converting.more) {
    out.push(
      `<div class="banner chalk more">${I.warn}<div class="b-text"><b>${esc(converting.more.text)}</b></div>` +
        `<button class="btn small-btn" data-a="convert" data-path="${esc(converting.more.path)}">Open in Zoom</button></div>`,
    );
  }
  setHTML($('banners'), out.join(''));
}

function renderHero(s) {
  const box = $('hero');
  setHidden(box, s.signed_in);
  if (s.signed_in) {
    setHTML(box, '');
    return;
  }
  const waiting = (s.uploads || []).some((r) => r.state === 'signin');
  const title = waiting ? 'Your recording is waiting' : 'Sign in to Quorvella';
  const text = waiting
    ? 'Sign in and Quorvella uploads it and makes the lesson.'
    : words('Every Zoom recording you make on this Mac becomes a finished lesson.');
  const button = s.confirm_code
    ? '<button class="btn primary big" data-a="signin" disabled><span class="spin"></span>Waiting for your browser</button>'
    : '<button class="btn primary big" data-a="signin">Sign in with Quorvella</button>';
  setHTML(
    box,
    `<div class="tile">${MARK(28)}</div><h1 class="display">${esc(title)}</h1>` +
      `<p class="dim">${esc(text)}</p>${button}` +
      '<p class="small mute">Google, LinkedIn, Facebook or email — in your browser.</p>',
  );
}

function menuSheet(s) {
  const acc = accountOf(s);
  const item = (a, label, hint, extra = '') =>
    `<button class="mi" role="menuitem" tabindex="-1" data-a="${a}"${extra}><span class="mi-label">${label}</span>` +
    (hint ? `<span class="hint">${esc(hint)}</span>` : '') +
    '</button>';
  const rule = '<hr>';
  let head;
  if (s.signed_in) {
    const name = (acc && acc.name) || (acc && acc.email ? String(acc.email).split('@')[0] : '') || 'Signed in';
    const plan = acc && acc.plan
      ? ` <span class="pill${acc.plan === 'free' ? '' : ' pro'}">${esc(acc.plan.charAt(0).toUpperCase() + acc.plan.slice(1))}</span>`
      : '';
    head =
      `<div class="who">${avatar(acc, 'avatar big-avatar')}<div class="who-text">` +
      `<div class="who-name"><b>${esc(name)}</b>${plan}</div>` +
      `<div class="small dim">${esc(acc && acc.email ? acc.email : '')}</div></div></div>${rule}`;
  } else {
    head = item('signin', 'Sign in with Quorvella') + rule;
  }
  const on = Boolean(s.autostart);
  return (
    head +
    item('pick', 'Upload a video…', words('⌘U')) +
    item('pause', s.paused ? 'Resume uploads' : 'Pause uploads', words('⌘P')) +
    // A flex label ignores text-overflow: the text has its own element.
    item('folder', `<span class="mi-text" dir="auto">Zoom folder: ${esc(s.folder)}</span>`, null, ` title="${esc(s.folder)}"`) +
    item('autostart', `Open at login<span class="sr">${on ? ', on' : ', off'}</span>`, null).replace(
      '</button>', `<span class="sw${on ? ' on' : ''}" aria-hidden="true"><i></i></span></button>`) +
    rule +
    item('welcome', 'Setup guide') +
    item('updates', 'Check for updates') +
    item('about', 'About Quorvella', `v${s.version}`) +
    rule +
    (s.signed_in ? item('signout', 'Sign out') + item('delete-account', 'Delete account…') : '') +
    item('quit', 'Quit Quorvella', words('⌘Q'))
  );
}

function keysSheet(s) {
  const rows = KEYS.map(([label, key], i) => {
    const shown = i === 0 && s && s.shortcut ? s.shortcut : words(key);
    return `<div class="krow"><span>${esc(label)}</span><span class="kbd">${esc(shown)}</span></div>`;
  });
  return `<b class="display ktitle">Keyboard</b>${rows.join('')}`;
}

function renderSheets(s) {
  const menu = $('menu');
  const keys = $('keys');
  setHidden(menu, sheet !== 'menu');
  setHidden(keys, sheet !== 'keys');
  setAttr($('me'), 'aria-expanded', sheet === 'menu' ? 'true' : 'false');
  if (sheet === 'menu') {
    setHTML(menu, menuSheet(s));
  }
  if (sheet === 'keys') setHTML(keys, keysSheet(s));
}

function renderAvatar(s) {
  const me = $('me');
  if (!s.signed_in) setHTML(me, `<span class="avatar ghost">${I.more}</span>`);
  else setHTML(me, avatar(accountOf(s), 'avatar'));
}

// ---- render and tick ---------------------------------------------------------------

function render(s) {
  snap = s;
  banners(s);
  renderHero(s);
  const item = s.signed_in ? nowItem(s, true) : null;
  renderNow(s, item);
  renderQueue(s, item);
  announceUploads(s);
  renderLessons(s, item);
  const status = $('status');
  setText(status, s.status || '');
  setAttr(status, 'title', s.status || null);
  setText($('ver'), `v${s.version}`);
  renderAvatar(s);
  const pin = $('pin');
  setClass(pin, 'on', s.pinned);
  setAttr(pin, 'aria-pressed', s.pinned ? 'true' : 'false');
  renderSheets(s);
  if (!document.body.classList.contains('ready')) document.body.classList.add('ready');
}

// ---- what a render draws from ---------------------------------------------------

// Everything the popover draws besides the snapshot: its own choices, the
// "Copied" marks still shown, the finished rows still young enough to show
// and the second of a retry countdown.
function renderInputs(s) {
  const nowMs = Date.now();
  const copiedNow = [];
  for (const [id, at] of copied) if (nowMs - at < COPIED_MS) copiedNow.push(id);
  const rows = s.uploads || [];
  const doneShown = rows.filter((r) => doneStillShown(r, nowMs / 1000)).map((r) => r.key);
  const counting = rows.some((r) => r.next_try !== null && r.next_try !== undefined);
  return JSON.stringify([
    s, selKey, sel, sheet, armShare, copiedNow, doneShown, counting ? Math.round(nowMs / 1000) : 0,
  ]);
}

// True when the popover would draw what it already shows: then a tick stops
// after the snapshot call.
const sameAsDrawn = drawGuard(renderInputs);

async function tick() {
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

// ---- actions ----------------------------------------------------------------------------

const lessonById = (id) => ((snap && snap.lessons) || []).find((l) => l.id === id) || null;
const selectedGroup = () => popGroups.find((g) => g.key === selKey) || null;

function closeSheet() {
  sheet = null;
}

function arm(id) {
  armShare = id;
  clearTimeout(armTimer);
  armTimer = setTimeout(() => {
    if (armShare === id) {
      armShare = null;
      tick();
    }
  }, ARM_MS);
}

async function copyLink(id) {
  await invoke('copy_share', { id });
  copied.set(id, Date.now());
  setTimeout(tick, 1500);
}

const ACTIONS = {
  ...rowActions(lessonById),
  signin: async () => { closeSheet(); await invoke('sign_in', {}); },
  signout: async () => {
    closeSheet();
    $('lessons').__frame = false;
    await invoke('sign_out', {});
  },
  pause: async () => {
    const was = snap && snap.paused;
    await invoke('toggle_pause', {});
    toast(was ? 'Uploads resumed' : 'Uploads paused');
  },
  pin: async () => {
    const was = Boolean(snap && snap.pinned);
    await invoke('set_pinned', { on: !was });
    toast(was ? 'Closes when you click away' : 'Stays open — drag videos in');
  },
  pick: async () => { closeSheet(); await invoke('pick_files', {}); },
  folder: async () => { closeSheet(); await invoke('change_folder', {}); },
  autostart: async () => { await invoke('set_autostart', { on: !(snap && snap.autostart) }); },
  welcome: async () => { closeSheet(); await invoke('open_welcome', {}); },
  updates: async () => {
    closeSheet();
    await invoke('check_updates', {});
    toast('Checking for updates…');
  },
  web: async () => { await invoke('open_main', { section: 'lessons' }); },
  main: async () => { await invoke('open_main', {}); },
  share: async ({ id }) => {
    const lesson = lessonById(id);
    if (lesson && !lesson.shared) {
      arm(id);
      return;
    }
    await copyLink(id);
  },
  'share-confirmed': async ({ id }) => {
    armShare = null;
    clearTimeout(armTimer);
    await copyLink(id);
    toast('Link copied — anyone with it can watch');
  },
  edit: async ({ id }) => {
    const lesson = lessonById(id);
    try {
      await invoke('open_editor', { id, title: lesson ? lesson.title : '' });
    } catch (e) {
      if (typeof e === 'string' && e.startsWith('EDITOR_UNAVAILABLE')) {
        toast('Opening the editor in your browser');
        await invoke('open_editor_in_browser', { id });
        return;
      }
      throw e;
    }
  },
  versions: async ({ id }) => { await invoke('open_lesson_in_app', { id }); },
  privacy: async () => { await invoke('open_privacy', {}); },
  'delete-account': async () => {
    await invoke('delete_account', {});
    toast(`Opening your account on ${WEB_HOST}`);
  },
  about: async () => { closeSheet(); await invoke('about', {}); },
  menu: async () => { sheet = sheet === 'menu' ? null : 'menu'; },
  keys: async () => { sheet = sheet === 'keys' ? null : 'keys'; },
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
  if (name === 'menu' && sheet === 'menu') focusFirstItem();
}

function focusFirstItem() {
  const first = $('menu').querySelector('.mi');
  if (first) first.focus({ preventScroll: true });
}

document.addEventListener('click', (e) => {
  const el = e.target.closest('[data-a]');
  if (el && !el.disabled) {
    run(el.dataset.a, { id: el.dataset.id, key: el.dataset.key, path: el.dataset.path });
    return;
  }
  const row = e.target.closest('.row');
  let changed = false;
  if (row) {
    selKey = row.dataset.key;
    changed = true;
  }
  if (sheet && !e.target.closest('.sheet')) {
    closeSheet();
    changed = true;
  }
  if (changed) tick();
});

// ---- keyboard ----------------------------------------------------------------------

function moveSelection(step) {
  if (!popGroups.length) return;
  const next = (((sel + step) % popGroups.length) + popGroups.length) % popGroups.length;
  sel = next;
  selKey = popGroups[next].key;
  $('lessons').querySelectorAll('.row').forEach((el) => {
    setClass(el, 'sel', el.dataset.key === selKey);
    setAttr(el, 'aria-current', el.dataset.key === selKey ? 'true' : null);
  });
  const el = $('lessons').querySelector('.row.sel');
  if (el) el.scrollIntoView({ block: 'nearest', behavior: 'smooth' });
}

// The selected class's face, when it is ready for sharing, editing, download.
function readyFace() {
  const group = selectedGroup();
  return group && group.face.status === 'done' ? group.face : null;
}

function share(face) {
  run(armShare === face.id ? 'share-confirmed' : 'share', { id: face.id });
}

document.addEventListener('keydown', (e) => {
  const cmd = e.metaKey || e.ctrlKey;
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  if (key === 'Escape') {
    e.preventDefault();
    if (sheet) {
      closeSheet();
      tick();
    } else {
      invoke('hide', {});
    }
    return;
  }
  if (sheet === 'menu' && ['ArrowUp', 'ArrowDown', 'Home', 'End'].includes(key)) {
    menuKeys($('menu'), e);
    return;
  }
  if (!cmd && (key === 'ArrowDown' || key === 'ArrowUp')) {
    e.preventDefault();
    moveSelection(key === 'ArrowDown' ? 1 : -1);
    return;
  }
  if (!cmd && key === 'Enter') {
    if (sheet || e.target.closest('button, input, textarea, select')) return;
    const group = selectedGroup();
    if (group) {
      e.preventDefault();
      run('open', { id: group.face.id });
    }
    return;
  }
  if (!cmd && !e.altKey && key === '?') {
    run('keys');
    return;
  }
  if (!cmd || e.altKey) return;
  // The menu bar, or this window's own shortcuts, own these keys; they come
  // back as `menu` events or act natively.
  const menuOwns = WINDOW_OWNS_MENU_KEYS || Boolean(snap && snap.menu_bar);
  if (e.shiftKey && key === 'c') {
    if (menuOwns) return;
    e.preventDefault();
    const face = readyFace();
    if (face) share(face);
    return;
  }
  if (e.shiftKey) return;
  if (key === 'e' || key === 'd') {
    if (menuOwns) return;
    e.preventDefault();
    const face = readyFace();
    if (face) run(key === 'e' ? 'edit' : 'download', { id: face.id });
    return;
  }
  const plain = { u: 'pick', p: 'pause', k: 'pin', q: 'quit' }[key];
  if (!plain) return;
  if (WINDOW_OWNS_MENU_KEYS && (key === 'u' || key === 'q')) return;
  e.preventDefault();
  run(plain);
});

// ---- events -----------------------------------------------------------------------------

listen('menu', (event) => {
  if (!document.hasFocus()) return;
  const face = readyFace();
  if (!face) {
    toast('Select a ready lesson first');
    return;
  }
  const name = event && event.payload;
  if (name === 'share') share(face);
  else if (name === 'edit' || name === 'download') run(name, { id: face.id });
});

listen('drop-hover', (event) => setHidden($('drop'), !(event && event.payload)));

listen('dropped', (event) => {
  const n = Number(event && event.payload) || 0;
  setHidden($('drop'), true);
  toast(n === 0 ? 'Only MP4 or MOV videos' : n === 1 ? '1 video queued' : `${n} videos queued`);
  tick();
});

function opened() {
  const pop = $('pop');
  pop.classList.remove('open');
  void pop.offsetWidth; // a forced layout restarts the motion
  pop.classList.add('open');
  Promise.resolve(invoke('popover_opened', {})).catch(() => {});
  tick();
}

onWindowFocused(opened);

// Window-drag regions: the header and the brand move the window.
document.addEventListener('mousedown', (e) => {
  if (e.button !== 0 || !e.target.closest('[data-drag]') || e.target.closest('button')) return;
  startWindowDrag();
});

// ---- start -------------------------------------------------------------------------------

function localize() {
  for (const el of document.querySelectorAll('[title]')) el.title = words(el.title);
  for (const el of document.querySelectorAll('[aria-keyshortcuts]')) {
    el.setAttribute('aria-keyshortcuts', words(el.getAttribute('aria-keyshortcuts')));
  }
}

$('mark').innerHTML = MARK(20);
$('upload').innerHTML = I.plus;
$('pin').innerHTML = I.pin;
$('expand').innerHTML = I.grid;
$('me').innerHTML = `<span class="avatar ghost">${I.more}</span>`;
$('me').__html = $('me').innerHTML;
$('dropicon').innerHTML = I.upload;
localize();

tick();
whileVisibleEvery(1000, () => {
  if (document.hasFocus() || !snap || snap.pinned) tick();
});
})();
