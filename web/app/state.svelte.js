// The page's one state record. Every screen reads and writes it; it lives until the page is
// reloaded, which starts again from these values.
import { initialApp } from '../lib/state.js';

export const app = $state(initialApp());
