// The whole icon table, as a chunk of its own that the page fetches after its start.
export { default } from 'virtual:vell-icons';
