// The lazy parts of the page, in the order they are fetched after the start: what a user is
// likeliest to open first comes first.
import { lazy } from './lazy.svelte.js';

export const QuickSwitcher = lazy('quick switcher', () => import('../../screens/QuickSwitcher.svelte'));
export const SettingsDialog = lazy('settings', () => import('../../settings/SettingsDialog.svelte'));
export const ConfirmDialog = lazy('confirm dialog', () => import('../overlays/ConfirmDialog.svelte'));
export const MoveDialog = lazy('move dialog', () => import('../../screens/MoveDialog.svelte'));
export const TrashScreen = lazy('trash screen', () => import('../../screens/TrashScreen.svelte'));
export const InboxScreen = lazy('inbox screen', () => import('../../screens/InboxScreen.svelte'));
export const SharedScreen = lazy('shared screen', () => import('../../screens/SharedScreen.svelte'));
export const TagScreen = lazy('tag screen', () => import('../../screens/TagScreen.svelte'));
export const HistoryDialog = lazy('history dialog', () => import('../../screens/HistoryDialog.svelte'));
export const ImportDialog = lazy('import dialog', () => import('../../screens/ImportDialog.svelte'));
export const ImageViewer = lazy('image viewer', () => import('../../screens/ImageViewer.svelte'));
export const SuggestionDialog = lazy('suggestion dialog', () => import('../../screens/SuggestionDialog.svelte'));
export const IncomingNoteDialog = lazy('incoming note', () => import('../siblings/IncomingNoteDialog.svelte'));
export const EmojiPicker = lazy('emoji picker', () => import('../../emoji/EmojiPicker.svelte'));
export const AvatarEditor = lazy('photo editor', () => import('../../screens/AvatarEditor.svelte'));
