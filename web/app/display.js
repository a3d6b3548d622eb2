// Looks shared by every screen: avatars, initials, notebook and tag colours. The date, time,
// size and duration formats live with the locale (i18n/locale.svelte.js).
export {
  AVATAR_COLORS,
  NOTEBOOK_COLORS,
  NOTEBOOK_ICONS,
  CALLOUT_EMOJI,
  avColor,
  initials,
  notebookLook,
  notebookPref,
  tagColor,
  tileIconSize,
} from '../lib/display.js';
export { cutText, cutUtf8, firstChar } from '../lib/cut.js';
export { avatars, brokenAvatars, loadAvatars, avatarUrl } from './avatar/avatars.svelte.js';
export { default as Avatar } from './avatar/Avatar.svelte';
export { default as NotebookTile } from './avatar/NotebookTile.svelte';
export { default as Icon } from '../icons/Icon.svelte';
