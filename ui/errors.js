// Failures as sentences. Every page that reports a failed command says what went wrong
// in the page's language; the core's code stays only in a data attribute for tests and
// support. Sentences live in ui/texts/errors.js as "error.<code>".

import { errorText } from './core.js';
import { t, has } from './i18n.js';
import './texts/errors.js';

// The code a rejection carries ("version_not_found", "not_connected", …).
export function errorCode(reason) {
  return errorText(reason);
}

// A readable sentence for a rejection: the code's own sentence, else the general one.
export function errorSentence(reason) {
  const code = errorCode(reason);
  // "invalid_path:invalid_path" and similar compound codes read by their first part.
  const head = String(code).split(':')[0];
  if (has(`error.${code}`)) return t(`error.${code}`);
  if (has(`error.${head}`)) return t(`error.${head}`);
  return t('error.unknown');
}
