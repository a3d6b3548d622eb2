// The "Color and icon" submenu of a notebook row.
import { app } from '../state.svelte.js';
import { ac } from '../bridge.js';
import { fail } from '../overlays.svelte.js';
import { refreshSidebar } from '../nav.svelte.js';
import { msg } from '../../i18n/locale.svelte.js';
import { NOTEBOOK_COLORS, NOTEBOOK_ICONS, notebookLook, notebookPref } from '../../lib/display.js';
import { iconEmoji, notebookChoice } from '../../lib/tree.js';

async function save(item, pick) {
  const pref = notebookPref(app.prefs, item.id);
  const look = notebookLook(app.prefs, item.id, iconEmoji(item.icon), item.title);
  const { c, i, emoji } = notebookChoice(pref, look, pick, NOTEBOOK_ICONS);
  try {
    await ac('set_user_pref', { name: 'desk.nb.' + item.id, value: { c, i } });
    // The page's own icon follows, so the notebook looks the same wherever it is shown.
    await ac('set_meta', { id: item.id, field: 'icon', value: { emoji } });
    await refreshSidebar();
  } catch (error) {
    fail(error);
  }
}

export function notebookMenu(item) {
  const pref = notebookPref(app.prefs, item.id);
  const look = notebookLook(app.prefs, item.id, iconEmoji(item.icon), item.title);
  const color = pref?.c ?? look.color;
  return [
    { heading: msg('nd_color') },
    ...NOTEBOOK_COLORS.map((c) => ({
      label: msg('nd_color_' + c),
      dot: `var(--c-${c})`,
      check: c === color,
      run: () => save(item, { color: c }),
    })),
    { sep: true },
    { heading: msg('nd_icon') },
    ...NOTEBOOK_ICONS.map((n) => ({
      label: msg('n9_icon_' + n.key),
      icon: n.icon,
      check: pref?.i === n.key,
      run: () => save(item, { icon: n.key }),
    })),
  ];
}
