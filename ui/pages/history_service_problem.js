// A failed service call on the History page as a sentence. The service's refusals
// come as "<label>_http_<status>[ <detail>]": those read as the service's general
// sentence; every other code reads by its own (ui/texts/errors.js and the pages' texts).
import { has } from '../i18n.js';
import { errorCode } from '../errors.js';
import { problemBox } from './parts.js';
import '../texts/settings_account.js';

const HTTP_REFUSAL = /_http_\d{3}(\s|:|$)/;

// The code problemBox reads its sentence by: the service's general refusal for a
// status answer, else the code itself.
export function serviceReason(reason) {
  const code = String(errorCode(reason));
  if (HTTP_REFUSAL.test(code) && has('error.cloud_history_http_error')) return 'cloud_history_http_error';
  return code;
}

// problemBox for a service failure; data-code keeps the core's own code.
export function serviceProblem({ testid, title, reason }) {
  const box = problemBox({ testid, title, reason: serviceReason(reason) });
  box.dataset.code = String(errorCode(reason));
  return box;
}
