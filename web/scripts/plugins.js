// Build plugins that add files of their own to the output (fonts, emoji data). Each lives in a
// file of this folder and is listed here.
export default [];
