// Whether the user closed the update bar during this run of the page.
export const updateBar = $state({ closed: false });

export function closeUpdateBar() {
  updateBar.closed = true;
}
