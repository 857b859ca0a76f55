// First run: the language page (set_ui_locale), then the welcome page with the
// launch-at-login choice (complete_setup {launchAtLogin}). The shell keeps the step,
// so switching the language re-renders straight into the welcome page.

import { invoke } from '../core.js';
import { errorSentence, errorCode } from '../errors.js';
import { t, stageText } from '../i18n.js';
import { h, icon } from '../dom.js';

function stepBadge(step) {
  return h('div', { class: 'step-badge', 'data-testid': 'firstrun-step' },
    t('firstRun.step', { step, total: 2 }));
}

function errorLine(testid) {
  return h('p', { class: 'inline-error', 'data-testid': testid, role: 'alert', hidden: true });
}

function showError(el, title, reason) {
  el.textContent = '';
  el.dataset.code = errorCode(reason);
  el.append(`${title} ${errorSentence(reason)}`);
  el.hidden = false;
}

function languagePage(ctx) {
  const error = errorLine('firstrun-error');
  const buttons = [];

  async function choose(locale, button) {
    for (const b of buttons) b.disabled = true;
    button.classList.add('is-busy');
    error.hidden = true;
    try {
      await invoke('set_ui_locale', { locale });
      ctx.languageChosen(locale);
    } catch (e) {
      for (const b of buttons) b.disabled = false;
      button.classList.remove('is-busy');
      showError(error, t('firstRun.lang.error'), e);
    }
  }

  const option = (locale, label, sub) => {
    const button = h('button', {
      type: 'button', class: 'lang-option', id: `lang-${locale}`, 'data-testid': `lang-${locale}`,
      lang: locale, onClick: () => choose(locale, button),
    },
    h('span', { class: 'lang-option-label' }, label),
    h('span', { class: 'lang-option-sub' }, sub));
    buttons.push(button);
    return button;
  };

  return h('section', { class: 'first-run-card', 'data-testid': 'firstrun-language' },
    stepBadge(1),
    h('div', { class: 'first-run-icon' }, icon('globe')),
    h('h1', { class: 'first-run-title', lang: 'ko' }, t('firstRun.lang.title')),
    h('p', { class: 'first-run-subtitle', lang: 'en' }, t('firstRun.lang.subtitle')),
    h('div', { class: 'lang-options', role: 'group' },
      option('ko', t('firstRun.lang.ko'), t('firstRun.lang.koSub')),
      option('en', t('firstRun.lang.en'), t('firstRun.lang.enSub'))),
    h('p', { class: 'first-run-hint' }, t('firstRun.lang.hint')),
    error);
}

function welcomePage(ctx) {
  const error = errorLine('firstrun-error');
  const checkbox = h('input', {
    type: 'checkbox', id: 'welcome-launch-at-login', 'data-testid': 'welcome-launch-at-login',
    checked: ctx.launchAtLogin, onChange: () => ctx.setLaunchAtLogin(checkbox.checked),
  });
  const back = h('button', { type: 'button', class: 'btn btn-ghost', id: 'welcome-back',
    'data-testid': 'welcome-back', onClick: () => ctx.back() }, t('firstRun.welcome.back'));
  const start = h('button', { type: 'button', class: 'btn btn-primary btn-large', id: 'complete-setup',
    'data-testid': 'complete-setup', onClick: finish }, t('firstRun.welcome.start'));

  async function finish() {
    start.disabled = true;
    back.disabled = true;
    checkbox.disabled = true;
    start.textContent = t('common.saving');
    error.hidden = true;
    try {
      await invoke('complete_setup', { launchAtLogin: checkbox.checked });
      ctx.finished();
    } catch (e) {
      start.disabled = false;
      back.disabled = false;
      checkbox.disabled = false;
      start.textContent = t('firstRun.welcome.start');
      showError(error, t('firstRun.welcome.error'), e);
    }
  }

  const point = (text) => h('li', null, icon('check', 'icon-accent'), h('span', null, text));

  return h('section', { class: 'first-run-card first-run-card--wide', 'data-testid': 'firstrun-welcome' },
    stepBadge(2),
    h('div', { class: 'brand-mark brand-mark--large' }, t('app.name')),
    h('h1', { class: 'first-run-title' }, t('firstRun.welcome.title')),
    h('p', { class: 'first-run-lead' }, stageText('firstRun.welcome.lead')),
    h('ul', { class: 'point-list' },
      point(t('firstRun.welcome.point1')),
      point(stageText('firstRun.welcome.point2')),
      point(t('firstRun.welcome.point3'))),
    h('label', { class: 'check-card', for: 'welcome-launch-at-login' },
      checkbox,
      h('span', { class: 'check-card-text' },
        h('span', { class: 'check-card-title' }, t('firstRun.welcome.launch')),
        h('span', { class: 'check-card-hint' }, stageText('firstRun.welcome.launchHint')))),
    error,
    h('div', { class: 'first-run-actions' }, back, start));
}

export function mount(root, ctx) {
  root.append(h('div', { class: 'first-run', 'data-testid': 'first-run' },
    ctx.step === 'welcome' ? welcomePage(ctx) : languagePage(ctx)));
  const focus = root.querySelector(ctx.step === 'welcome' ? '#complete-setup' : '#lang-ko');
  if (focus) focus.focus({ preventScroll: true });
}
