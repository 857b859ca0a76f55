// The replay video of a file's versions (export_version_replay_mp4), with its progress.
// Returns the button for the file header of `file`.
export function replayAction(hctx, file) {
  return null;
}
