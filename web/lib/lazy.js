// Parts of the page that load on first use: a loader that asks for its module once (again only
// after a failure), and the fetching of all of them after the start, one after another.

// `importer` returns a promise of a module; `onLoad(value)` gets its default export once,
// `onError(error)` every failure. `load()` resolves with the default export.
export function makePart(importer, { onLoad = () => {}, onError = () => {} } = {}) {
  let loading = null;
  let loaded = false;
  return {
    get loaded() {
      return loaded;
    },
    load() {
      loading ??= Promise.resolve()
        .then(importer)
        .then(
          (module) => {
            loaded = true;
            onLoad(module.default);
            return module.default;
          },
          (error) => {
            loading = null;
            onError(error);
            throw error;
          },
        );
      return loading;
    },
  };
}

// Loads each part not loaded yet, in order, each after `wait()` resolves and after the one
// before it settled; a failure does not stop the others. Resolves when all are done.
export async function loadInTurn(parts, wait) {
  for (const part of parts) {
    if (part.loaded) continue;
    await wait();
    if (part.loaded) continue;
    await part.load().catch(() => {});
  }
}
