// Stand-ins for page functions whose own work arrives later: each does nothing. When a test set
// `__pelkoStandInLog` (an array) before the page loaded, each call is recorded there by name, so
// tests can see which loaders a step started.
export function standIn(name) {
  const fn = () => {
    const log = globalThis.__pelkoStandInLog;
    if (Array.isArray(log)) log.push(name);
  };
  Object.defineProperty(fn, 'name', { value: name });
  return fn;
}
