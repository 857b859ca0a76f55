// Protection: the folders and drives that KELVO watches. For now the frame and the
// empty state; the drive list and the add-drive flow come with the drive commands.

import { h } from '../dom.js';
import { t } from '../i18n.js';
import { pageHeader, emptyState } from './parts.js';

export function mount(root) {
  root.append(
    pageHeader({ title: t('protection.title'), subtitle: t('protection.subtitle') }),
    h('section', { class: 'panel panel--fill', 'data-testid': 'protection-panel' },
      emptyState({
        testid: 'protection-empty',
        iconName: 'shield',
        title: t('protection.empty.title'),
        body: t('protection.empty.body'),
      })));
}
