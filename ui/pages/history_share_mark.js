// The milestone title the core gives a version it sent to a client: "클라이언트 공유:"
// followed by the link's title, a fixed text of the core said here in the page's words.
import { t } from '../i18n.js';
import '../texts/history_share.js';

const SHARED_PREFIX = '클라이언트 공유:';

// The title to show for `title`: a shared version's in the page's language, any other as it is.
export function milestoneTitleText(title) {
  const text = String(title ?? '');
  if (!text.startsWith(SHARED_PREFIX)) return text;
  return t('share.milestone', { title: text.slice(SHARED_PREFIX.length).trim() });
}
