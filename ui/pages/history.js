// History: the main page. Until the history commands are wired it shows what is
// protected (get_drives) and where versions will appear; with nothing protected yet,
// the empty state leads to the Protection page. Texts that depend on saves being
// recorded come through stageText().

import { invoke } from '../core.js';
import { h, clear, icon } from '../dom.js';
import { t, stageText } from '../i18n.js';
import { pageHeader, emptyState, errorBox } from './parts.js';

function goProtect(ctx, label) {
  return h('button', {
    type: 'button', class: 'btn btn-primary', id: 'history-go-protection',
    'data-testid': 'history-go-protection', onClick: () => ctx.navigate('protection'),
  }, icon('folder'), h('span', null, label));
}

function protectedPanel(ctx, drives) {
  return h('section', { class: 'panel panel--fill', 'data-testid': 'history-protected' },
    emptyState({
      testid: 'history-waiting',
      iconName: 'clock',
      title: t('history.protected.title'),
      body: stageText('history.protected.body'),
      action: h('div', null,
        h('ul', { class: 'drive-list', 'data-testid': 'history-drive-list' },
          drives.map((d) => h('li', { class: 'drive-item', 'data-testid': 'history-drive', 'data-id': d.id },
            h('div', { class: 'drive-main' },
              h('div', { class: 'drive-icon' }, icon('folder')),
              h('div', { class: 'drive-text' },
                h('div', { class: 'drive-name', 'data-testid': 'history-drive-name' }, d.name || d.id),
                h('div', { class: 'drive-meta' },
                  h('span', { class: 'drive-location' }, d.localMountPath || d.serverUrl || ''))))))),
        goProtect(ctx, t('history.protected.manage'))),
    }));
}

export function mount(root, ctx) {
  let alive = true;
  const body = h('div', { class: 'history-body' });
  root.append(pageHeader({ title: t('history.title'), subtitle: t('history.subtitle') }), body);

  function empty() {
    return h('section', { class: 'panel panel--fill', 'data-testid': 'history-panel' },
      emptyState({
        testid: 'history-empty',
        iconName: 'clock',
        title: t('history.empty.title'),
        body: stageText('history.empty.body'),
        action: goProtect(ctx, t('history.empty.action')),
      }));
  }

  (async () => {
    let drives = [];
    let error = null;
    try {
      const reply = await invoke('get_drives', {});
      drives = Array.isArray(reply) ? reply.filter((d) => d && typeof d === 'object') : [];
    } catch (e) {
      error = e;
    }
    if (!alive) return;
    clear(body);
    if (error) body.append(errorBox({ testid: 'history-error', title: t('history.loadError'), reason: error }));
    body.append(drives.length ? protectedPanel(ctx, drives) : empty());
  })();

  return () => { alive = false; };
}
