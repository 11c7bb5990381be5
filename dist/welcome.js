// The first-run setup in four steps: welcome, sign in, the Zoom folder (with
// the offer of its newest recordings) and done. It moves only forward and
// only when the teacher presses a button: the once-a-second tick redraws a
// step only when what it shows changed, and no key advances it, so keys
// typed for another application never click through the setup.
(() => {
'use strict';

const WEB_HOST = '@QUORVELLA_SERVICE_HOST@';
const STEPS = 4;
const COUNT_MS = 600;
const CHECK_MS = 1000;
const MAX_CHECKS = 61;
const $ = (id) => document.getElementById(id);
const IS_MAC = PLATFORM === 'mac';

// Before the teacher has asked, the folder step explains what is read.
const ASK_FIRST = Object.freeze({ placeholder: true });

let step = 0;
let snap = null;
let folder = null;
let recent = [];
let queued = 0;
// Offered recordings the teacher unticked, so a redraw keeps their choice.
const unticked = new Set();
let lastKey = null;
// Answers may come back in any order; an older one than the last kept is
// dropped, so the page never steps back to a stale state.
let tickSent = 0;
let tickKept = 0;
// The folder checks after `choose`: one timer, restarted by a new choice.
let chooseRun = 0;

// ---- small pieces ---------------------------------------------------------------

const capital = (text) => (text ? text.charAt(0).toUpperCase() + text.slice(1) : '');
const accountOf = (s) => s.account || { email: s.email, name: null, avatar_url: null, plan: null };

function dayMonth(when) {
  return new Date(Number(when) * 1000).toLocaleDateString(undefined, { day: 'numeric', month: 'short' });
}

// The mark on its tile; its two blades slide together into the cut.
function bladeMark() {
  return `<div class="tile blades" aria-hidden="true">${MARK(56)}</div>`;
}

// ---- the four steps -------------------------------------------------------------

function welcomeStep() {
  const cards = [
    ['rec', 'Record in Zoom', 'as you always do'],
    ['upload', 'It uploads', 'when Zoom finishes the file'],
    ['mail', 'You get a notification', 'when the lesson is ready'],
  ];
  return (
    bladeMark() +
    `<h1 class="title display brand-word">Quor<b>vella</b> ${esc(words('for Mac'))}</h1>` +
    `<p class="lead">${esc(words(
      'Turns the Zoom classes you record on this Mac into finished lessons — without you touching a file.'))}</p>` +
    '<div class="cards">' +
    cards.map(([icon, bold, line]) =>
      `<div class="card3">${I[icon]}<b>${esc(bold)}</b><span class="small dim">${esc(line)}</span></div>`).join('') +
    '</div>' +
    '<div class="actions"><button class="btn primary big" data-a="next">Get started</button></div>'
  );
}

function signInStep(s) {
  if (s.signed_in) {
    const who = accountOf(s);
    const name = who.name || String(who.email || '').split('@')[0];
    const plan = who.plan
      ? ` <span class="pill${who.plan === 'free' ? '' : ' pro'}">${esc(capital(String(who.plan)))}</span>`
      : '';
    return (
      '<h1 class="title display">You\'re signed in</h1>' +
      `<p class="lead">${esc(words('Lessons from this Mac go to this account.'))}</p>` +
      `<div class="card who">${avatar(who, 'avatar big')}` +
      `<div class="who-text"><div><b class="who-name">${esc(name)}</b>${plan}</div>` +
      `<div class="small dim who-mail">${esc(who.email)}</div></div>` +
      `<span class="good-mark">${I.check}</span></div>` +
      '<div class="actions"><button class="btn primary big" data-a="next">Continue</button></div>' +
      '<button class="link small other" data-a="signout">Use a different account</button>'
    );
  }
  if (s.confirm_code) {
    // "Link this Mac" is the service's own button and keeps its name.
    return (
      '<h1 class="title display">Finish in your browser</h1>' +
      `<p class="lead">Check that ${esc(WEB_HOST)} shows the same code, then press <b>Link this Mac</b>.</p>` +
      '<div class="card code-card"><div class="small mute">Your code</div>' +
      `<div class="big-code display">${esc(s.confirm_code)}</div>` +
      '<div class="waiting small dim"><span class="spin"></span>Waiting for your browser…</div></div>' +
      '<div class="actions"><button class="btn big" data-a="signin-again">Open the page again</button></div>'
    );
  }
  return (
    `<div class="tile globe" aria-hidden="true">${I.globe}</div>` +
    '<h1 class="title display">Sign in to Quorvella</h1>' +
    `<p class="lead">${esc(words(
      `Your browser opens ${WEB_HOST}. Sign in there the way you like, and this Mac is linked.`))}</p>` +
    `<div class="actions"><button class="btn primary big" data-a="signin">${MARK(18, '#fff')}Sign in with Quorvella</button></div>` +
    '<div class="small mute ways">Google · LinkedIn · Facebook · email</div>'
  );
}

function folderNote(f) {
  if (!f) {
    const text = IS_MAC
      ? 'macOS will ask to let Quorvella open your Documents folder. Quorvella only reads the Zoom recordings folder — nothing else, and it never deletes anything.'
      : 'Quorvella only reads the Zoom recordings folder — nothing else, and it never deletes anything.';
    return {
      note: esc(text),
      buttons: `<button class="btn primary big" data-a="access">${IS_MAC ? 'Allow access' : 'Check the folder'}</button>`,
    };
  }
  if (!f.exists) {
    return {
      note: '<b class="warn">Not created yet.</b>' +
        " Zoom makes this folder the first time you record to this computer. That's fine — Quorvella will be watching.",
      buttons: '<button class="btn primary big" data-a="next">Continue</button>',
    };
  }
  if (!f.readable) {
    const rest = IS_MAC
      ? ' Open System Settings → Privacy &amp; Security → Files and Folders and allow Quorvella, or choose another folder.'
      : ' Check that your user may open it, or choose another folder.';
    return {
      note: `<b class="warn">Quorvella can't read this folder.</b>${rest}`,
      buttons: '<button class="btn big" data-a="access">Check again</button>' +
        '<button class="btn primary big" data-a="next">Continue</button>',
    };
  }
  let note = '<b class="good">Ready.</b> New recordings upload by themselves.';
  if (!recent.length) {
    return { note, buttons: '<button class="btn primary big" data-a="next">Continue</button>' };
  }
  const k = recent.length;
  const count = Number(f.recordings) || 0;
  const which = count > k ? `the newest ${k}` : k > 1 ? 'these' : 'this one';
  note += ` <span class="count" data-count="${count}">0</span> already here — make lessons from ${which} now?`;
  const rows = recent.map((r) => {
    let when = dayMonth(r.when);
    if (Number(r.duration_s)) when += ` · ${Math.round(Number(r.duration_s) / 60)} min`;
    return (
      `<label class="rec"><input type="checkbox" data-path="${esc(r.path)}"${unticked.has(r.path) ? '' : ' checked'}>` +
      `<span class="rec-text"><b class="rec-title">${esc(r.title)}</b><span class="small dim">${esc(when)}</span></span></label>`
    );
  }).join('');
  return {
    note,
    rows: `<div class="recs">${rows}</div>`,
    buttons: '<button class="btn big" data-a="next">Not now</button>' +
      '<button class="btn primary big" data-a="make">Make lessons from these</button>',
  };
}

function folderStep(s) {
  const f = folder && !folder.placeholder ? folder : null;
  const shown = (f && f.display) || s.folder || '~/Documents/Zoom';
  const origin = f && f.is_default === false ? 'Chosen by you' : "Zoom's usual place";
  const { note, rows, buttons } = folderNote(f);
  return (
    '<h1 class="title display">Your Zoom recordings</h1>' +
    '<p class="lead">Quorvella watches the folder Zoom saves to and uploads each class when Zoom finishes it.</p>' +
    '<div class="card folder-card">' +
    `<div class="folder-row"><span class="tile small-tile" aria-hidden="true">${I.folder}</span>` +
    `<div class="folder-text"><b class="folder-name">${esc(shown)}</b><span class="small dim">${origin}</span></div>` +
    '<button class="link small" data-a="choose">Change…</button></div>' +
    `<p class="note">${note}</p>${rows || ''}</div>` +
    `<div class="actions">${buttons}</div>` +
    '<p class="tip">In Zoom: Settings → Recording → <i>Store my recordings at</i> shows the folder Zoom uses.</p>'
  );
}

function doneStep(s) {
  const lead =
    queued === 1 ? "Your first lesson is on the way — you'll get a notification when it's ready."
      : queued > 1 ? `Your first ${queued} lessons are on the way — you'll get a notification when they're ready.`
        : words('Quorvella lives in your menu bar. Record your next class in Zoom — the lesson will come to you.');
  // The arrow points at the menu bar's corner; a tray's place varies (and it
  // may be missing), so it is drawn only where the corner is certain.
  const arrow = IS_MAC
    ? '<div class="pointer" aria-hidden="true"><svg class="arrow" viewBox="0 0 200 160" fill="none">' +
      '<path class="arrow-line" d="M12 150 C 60 140, 150 110, 182 18"/><path class="arrow-head" d="M170 26 L182 16 L186 32"/></svg>' +
      `<span class="corner-chip">${MARK(14)}</span></div>`
    : '';
  const on = Boolean(s.autostart);
  return (
    arrow +
    '<div class="done-mark" aria-hidden="true"><span class="ripple"></span>' +
    '<svg viewBox="0 0 52 52" fill="none"><path class="tick" d="M15 27.5l7.5 7.5L38 19"/></svg></div>' +
    '<h1 class="title display">You\'re all set</h1>' +
    `<p class="lead">${esc(lead)}</p>` +
    `<div class="chip">${MARK(15)}<span>${esc(words(' in the menu bar · '))}</span>` +
    `<span class="kbd">${esc(words(s.shortcut || '⌥⌘L'))}</span><span> from anywhere</span></div>` +
    `<button class="switch-row" data-a="autostart" role="switch" aria-checked="${on}">` +
    `<span class="switch${on ? ' on' : ''}"><span class="knob"></span></span>Open Quorvella when I log in</button>` +
    '<div class="actions"><button class="btn primary big" data-a="finish">Open Quorvella</button></div>'
  );
}

const VIEWS = [welcomeStep, signInStep, folderStep, doneStep];

// ---- render and tick ------------------------------------------------------------

function renderKey(s) {
  return JSON.stringify([
    step, s.signed_in, s.confirm_code, s.account, s.email, s.autostart, folder, recent, queued,
  ]);
}

// Counts up to the number over 600 ms, easing out.
function startCounts(root) {
  for (const el of root.querySelectorAll('[data-count]')) {
    const to = Number(el.dataset.count) || 0;
    const from = performance.now();
    const frame = () => {
      const t = Math.min(1, (performance.now() - from) / COUNT_MS);
      el.textContent = String(Math.round(to * (1 - Math.pow(1 - t, 3))));
      if (t < 1) requestAnimationFrame(frame);
    };
    frame();
  }
}

function render(force) {
  if (!snap) return;
  const key = renderKey(snap);
  if (!force && key === lastKey) return;
  lastKey = key;
  $('dots').querySelectorAll('.dot').forEach((dot, i) => dot.classList.toggle('on', i === step));
  const area = $('s0');
  area.innerHTML = VIEWS[step](snap);
  area.dataset.step = String(step);
  area.classList.remove('enter');
  void area.offsetWidth; // a forced layout restarts the entry motion
  area.classList.add('enter');
  $('ver').textContent = `Quorvella ${snap.version}`;
  $('skip').hidden = step === STEPS - 1;
  startCounts(area);
}

async function tick(force) {
  const seq = ++tickSent;
  try {
    const s = await invoke('snapshot', {});
    if (s && seq > tickKept) {
      tickKept = seq;
      snap = s;
    }
    render(force);
  } catch (e) {
    console.error('welcome tick:', e);
  }
}

// ---- the folder ---------------------------------------------------------------------

// Asks for the folder's facts (or takes the answer given) and, when it can be
// read, for its newest recordings to offer.
async function checkFolder(answer) {
  const f = answer || (await invoke('folder_status', {}));
  let offer = [];
  if (f && f.readable) {
    const found = await invoke('recent_recordings', { n: 3 });
    offer = Array.isArray(found) ? found : [];
  }
  folder = f || ASK_FIRST;
  recent = offer;
  render(false);
}

// The picker answers after `change_folder` has returned, and access stays
// granted throughout, so the checks wait for an answer about another folder
// than the one before the choice; a cancelled or unchanged choice runs out.
async function choose() {
  const run = ++chooseRun;
  let before = null;
  try {
    const f = await invoke('folder_status', {});
    before = f ? f.path : null;
  } catch (_) {
    // without the facts before, the first granted answer ends the checks
  }
  await invoke('change_folder', {});
  let checks = 0;
  const check = async () => {
    if (run !== chooseRun) return;
    checks += 1;
    try {
      const f = await invoke('folder_status', {});
      if (run !== chooseRun) return;
      if (f && f.granted && f.path !== before) {
        await checkFolder(f);
        return;
      }
    } catch (e) {
      console.error('welcome folder check:', e);
    }
    if (checks < MAX_CHECKS) setTimeout(check, CHECK_MS);
  };
  setTimeout(check, CHECK_MS);
}

// ---- actions --------------------------------------------------------------------------

const ACTIONS = {
  next: async () => {
    step = Math.min(step + 1, STEPS - 1);
    if (step === 2 && folder === null) folder = ASK_FIRST;
  },
  signin: () => invoke('sign_in', {}),
  'signin-again': () => invoke('sign_in', {}),
  signout: () => invoke('sign_out', {}),
  access: () => checkFolder(),
  choose: () => choose(),
  make: async () => {
    const paths = Array.from($('s0').querySelectorAll('input[data-path]:checked'), (el) => el.dataset.path);
    let n = 0;
    if (paths.length) n = Number(await invoke('enqueue_paths', { paths })) || 0;
    queued = n;
    step = Math.min(step + 1, STEPS - 1);
  },
  autostart: () => invoke('set_autostart', { on: !(snap && snap.autostart) }),
  skip: () => invoke('finish_onboarding', {}),
  finish: () => invoke('finish_onboarding', {}),
};

async function run(name) {
  const action = ACTIONS[name];
  if (!action) return;
  try {
    await action();
  } catch (e) {
    toast(typeof e === 'string' && e ? e : 'Something went wrong');
  }
  if (name !== 'skip' && name !== 'finish') await tick(true);
}

document.addEventListener('click', (e) => {
  const el = e.target.closest('[data-a]');
  if (el && !el.disabled) run(el.dataset.a);
});

document.addEventListener('change', (e) => {
  const box = e.target.closest('input[data-path]');
  if (!box) return;
  if (box.checked) unticked.delete(box.dataset.path);
  else unticked.add(box.dataset.path);
});

// The whole page moves the window; its buttons and boxes still take clicks.
document.addEventListener('mousedown', (e) => {
  if (e.button !== 0 || e.target.closest('button, input, label, a')) return;
  startWindowDrag();
});

// ---- start ------------------------------------------------------------------------------

$('dots').innerHTML = Array.from({ length: STEPS }, () => '<span class="dot"></span>').join('');
tick(true);
whileVisibleEvery(1000, () => tick(false));
})();
