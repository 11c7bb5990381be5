// Builders of every record the pages read, with the keys in the order the
// native side writes them. Each takes the fields to change.
const NOW = 1_700_000_000;

export function account(over = {}) {
  return { email: 'ada@example.org', name: 'Ada Lovelace', avatar_url: null, plan: 'free', ...over };
}

export function version(over = {}) {
  return { format: null, part: null, parts: null, trim_of: null, edit_of: null, ...over };
}

export function download(over = {}) {
  return { pct: 0, path: null, error: null, ...over };
}

export function lessonRow(over = {}) {
  return {
    id: 'lesson-1',
    title: 'Algebra, week 3',
    status: 'done',
    pct: 100,
    note: null,
    created_at: '2023-11-14T22:13:20Z',
    duration_s: 1520,
    poster: null,
    poster_id: null,
    shared: false,
    share_url: null,
    recording_id: 'rec-1',
    version: null,
    line: 'Ready · 25:20',
    working: false,
    badge: null,
    download: null,
    ...over,
  };
}

export function uploadRow(over = {}) {
  return {
    key: '/home/ada/Documents/Zoom/2023-11-14 Algebra',
    title: 'Algebra, week 3',
    state: 'waiting',
    pct: 0,
    note: '',
    at: NOW,
    eta_s: null,
    next_try: null,
    ...over,
  };
}

export function convertingRow(over = {}) {
  return { title: 'Algebra, week 3', path: '/home/ada/Documents/Zoom/x/double_click_to_convert_01.zoom', ...over };
}

// `n` recordings Zoom has not converted, each in its own meeting folder.
export const convertingRows = (n) => Array.from({ length: n }, (_, i) =>
  convertingRow({ title: `Recording ${i + 1}`, path: `/home/ada/Documents/Zoom/r${i + 1}/double_click_to_convert_01.zoom` }));

// A long right-to-left title: a cut one must still show its first word.
export const RTL_TITLE = 'مقدمة في الجبر الخطي والمعادلات التفاضلية للصف الثالث الثانوي الأسبوع الثالث';

// The banners a real week brings, one kind at a time and all at once: each
// [name, snapshot fields].
export function bannerStates() {
  const morning = { update_ready: '0.13.0', folder_error: "Quorvella can't read ~/Documents/Zoom", lessons_error: 'gone' };
  return [
    ['update', { update_ready: '0.13.0' }],
    ['folder', { folder_error: "Quorvella can't read ~/Documents/Zoom" }],
    ['unreachable', { lessons_error: 'gone' }],
    ['two-unconverted', { converting: convertingRows(2) }],
    ['six-unconverted', { converting: convertingRows(6) }],
    ['a-morning', { ...morning, converting: convertingRows(2) }],
    ['a-week', { ...morning, converting: convertingRows(6) }],
  ];
}

export function folderStatus(over = {}) {
  return {
    path: '/home/ada/Documents/Zoom',
    display: '~/Documents/Zoom',
    exists: true,
    readable: true,
    recordings: 2,
    is_default: true,
    zoom_installed: false,
    granted: true,
    flavor: 'direct',
    ...over,
  };
}

export function recentRecording(over = {}) {
  return {
    title: 'Algebra, week 3',
    path: '/home/ada/Documents/Zoom/2023-11-14 Algebra/video.mp4',
    when: NOW - 3600,
    bytes: 734_003_200,
    duration_s: 1520.4,
    ...over,
  };
}

export function snapshot(over = {}) {
  return {
    version: '0.12.2',
    signed_in: true,
    email: 'ada@example.org',
    confirm_code: null,
    folder: '~/Documents/Zoom',
    paused: false,
    autostart: false,
    status: 'Waiting for your next Zoom recording',
    uploads: [],
    converting: [],
    lessons: [],
    lessons_loaded: true,
    lessons_error: null,
    update_ready: null,
    update_note: null,
    account: account(),
    pinned: false,
    onboarded: true,
    folder_error: null,
    flavor: 'direct',
    shortcut: 'Alt+Super+L',
    menu_bar: false,
    ...over,
  };
}

export { NOW };
