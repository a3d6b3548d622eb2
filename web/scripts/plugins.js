// Build plugins that add files of their own to the output (fonts, emoji data). Each lives in a
// file of this folder and is listed here.
import fontAssets from './font-assets.js';
import emojiAssets from './emoji-assets.js';
import vellIcons from '../icons/plugin.js';

export default [fontAssets(), emojiAssets(), vellIcons()];
