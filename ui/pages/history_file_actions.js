// What can be done with the file in view as a whole: record a version now, delete the
// file's history.
// Returns the buttons for the file header of `file`.
export function fileActions(hctx, file) {
  return [];
}
