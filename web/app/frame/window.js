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
// on a double click: the shell's bridge does both for a press on the element itself, so its
// children that are controls (buttons, inputs) keep their own clicks.
export const DRAG_ATTR = 'data-vell-drag-region';
