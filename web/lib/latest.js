// Latest-wins requests: list answers arrive in any order, and an answer must never overwrite
// the one of a request made after it. Each request takes a ticket for its key; when its answer
// arrives it is written only while the ticket is still the newest one of that key.

export function latestWins() {
  const newest = new Map();
  let generation = 0;
  return {
    // A ticket for `key`: a function that answers whether no later request of the same key
    // (and no `reset`) has begun since.
    begin(key = '') {
      const n = (newest.get(key) ?? 0) + 1;
      newest.set(key, n);
      const gen = generation;
      return () => gen === generation && newest.get(key) === n;
    },
    // Makes every ticket handed out so far stale (an account switch: answers for the account
    // left behind are no longer wanted).
    reset() {
      generation += 1;
      newest.clear();
    },
  };
}

// Runs `load` under a ticket of `key` and hands its answer to `store` only while the ticket is
// the newest. Answers whether the answer was stored; a failure of `load` rejects as it came.
export async function latest(requests, key, load, store) {
  const current = requests.begin(key);
  const value = await load();
  if (!current()) return false;
  store(value);
  return true;
}
