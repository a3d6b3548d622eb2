// The shell's own window operations, for the page's title bar. They are built-in commands of
// the shell that the main window's allow-list grants; a refusal only leaves the window as it is.
import { callCommand } from '../bridge.js';

const WINDOW = { label: 'main' };

function windowCommand(name) {
  return callCommand('plugin:window|' + name, WINDOW).catch((error) => {
    console.warn(name, error);
    return null;
  });
}

export const minimizeWindow = () => windowCommand('minimize');
export const toggleMaximizeWindow = () => windowCommand('toggle_maximize');
export const closeWindow = () => windowCommand('close');
export const isMaximized = async () => (await windowCommand('is_maximized')) === true;

// Elements that carry this attribute move the window when dragged and maximise or restore it
// on a double click; their children that are controls (buttons, inputs) do not.
export const DRAG_ATTR = 'data-drag-region';

// The title bar's pointer press: a press of the main button on a drag region itself starts
// the move, the second press of a double click toggles the maximised state.
export function dragPress(event) {
  if (event.button !== 0) return;
  const target = event.target;
  if (!(target instanceof Element) || !target.hasAttribute(DRAG_ATTR)) return;
  event.preventDefault();
  if (event.detail === 2) windowCommand('internal_toggle_maximize');
  else windowCommand('start_dragging');
}
