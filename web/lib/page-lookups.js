// The titles of the pages and the names of the people a page mentions, asked once per id and
// kept for one account: after a switch they are asked for again, and a late answer of the
// account left is dropped.
// deps: page (the state record: `pages`, `users`, `lookRev` are written), call (name, args) →
// promise, account () → the account's key, someone () → the name of an unknown person.
export function makeLookups({ page, call, account, someone }) {
  const askedPages = new Set();
  const askedUsers = new Set();
  let askedFor = null;

  // The caches hold one account's answers; the first lookup after a switch starts them afresh.
  function sameAccount() {
    const now = account();
    if (askedFor === now) return;
    askedFor = now;
    askedPages.clear();
    askedUsers.clear();
    page.pages = {};
    page.users = {};
  }

  async function lookupPage(id) {
    sameAccount();
    if (askedPages.has(id)) return;
    askedPages.add(id);
    const asking = askedFor;
    try {
      const s = await call('summary', { id });
      // An answer of the account the window has left is not this one's.
      if (asking !== askedFor) return;
      page.pages = { ...page.pages, [id]: { title: s?.page?.title ?? '', icon: s?.page?.icon ?? null } };
      page.lookRev += 1;
    } catch {
      // A page that cannot be read keeps its "…" until asked again.
    }
  }

  async function lookupUser(id) {
    sameAccount();
    if (askedUsers.has(id)) return;
    askedUsers.add(id);
    let name;
    const asking = askedFor;
    try {
      const p = await call('person', { user: id });
      name = p?.name ? p.name : p?.username ? '@' + p.username : someone();
    } catch {
      name = someone();
    }
    if (asking !== askedFor) return;
    page.users = { ...page.users, [id]: name };
    page.lookRev += 1;
  }

  function forgetPage(id) {
    askedPages.delete(id);
  }

  const lookup = {
    page: (id) => page.pages[id] ?? null,
    user: (id) => page.users[id] ?? null,
  };

  return { lookupPage, lookupUser, forgetPage, lookup };
}
