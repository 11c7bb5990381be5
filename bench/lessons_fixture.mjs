// A teacher's list of `n` finished lessons, newest first, an hour apart.
export function doneLessons(n) {
  const list = [];
  for (let i = 0; i < n; ++i) {
    list.push({
      id: `L${i}`, title: `Lesson ${i}`, status: 'done', pct: 100,
      created_at: new Date(Date.now() - i * 3_600_000).toISOString(),
    });
  }
  return list;
}
