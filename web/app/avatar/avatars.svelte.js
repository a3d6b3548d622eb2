// The avatar store: user id → { small, large }, the picture sources of profile photos. One
// command fills it for all users at once; it does not depend on the active account.
import { SvelteSet } from 'svelte/reactivity';
import { callCommand } from '../bridge.js';
import { avatarSrc } from '../../lib/display.js';

export const avatars = $state({});

// Sources that failed to load once; an avatar shows its initials for them from then on.
export const brokenAvatars = new SvelteSet();

// A failure keeps the store as it was.
export async function loadAvatars() {
  try {
    const res = await callCommand('avatars_view');
    if (!res || typeof res !== 'object' || Array.isArray(res)) return;
    for (const id of Object.keys(avatars)) if (!Object.hasOwn(res, id)) delete avatars[id];
    Object.assign(avatars, res);
  } catch (error) {
    console.warn(error);
  }
}

export function avatarUrl(id, large = false) {
  return avatarSrc(avatars, id, large);
}
