// The step list of the progress view.

// Items numbered below the active step are done, the active one is marked active; with allDone
// every item is done and none active. An item without a number counts as 0.
export function markSteps(list, active, allDone) {
  for (const item of list.querySelectorAll('[data-step]')) {
    const k = Number(item.getAttribute('data-step')) || 0;
    item.classList.toggle('done', allDone || k < active);
    item.classList.toggle('active', !allDone && k === active);
  }
}
