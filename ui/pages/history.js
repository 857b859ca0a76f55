// History: the main page. For now it shows its frame and the empty state; the list of
// recent files and their versions lives here once the history commands are wired.

import { h, icon } from '../dom.js';
import { t } from '../i18n.js';
import { pageHeader, emptyState } from './parts.js';

export function mount(root, ctx) {
  root.append(
    pageHeader({ title: t('history.title'), subtitle: t('history.subtitle') }),
    h('section', { class: 'panel panel--fill', 'data-testid': 'history-panel' },
      emptyState({
        testid: 'history-empty',
        iconName: 'clock',
        title: t('history.empty.title'),
        body: t('history.empty.body'),
        action: h('button', {
          type: 'button', class: 'btn btn-primary', id: 'history-go-protection',
          'data-testid': 'history-go-protection', onClick: () => ctx.navigate('protection'),
        }, icon('folder'), h('span', null, t('history.empty.action'))),
      })));
}
