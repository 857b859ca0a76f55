// The Settings page's Figma section against the stand-in hub: a file tracked by its key
// from the keyboard, its two snapshots shown with their previews, the two compared (the
// changed element and the render), the file opened in Figma, then disconnected after the
// confirmation; its words in English without Hangul or missing texts, and its title in
// Korean. Reports through "e2e_report".
import { invoke } from './core.js';
import { setLocale } from './i18n.js';
import { waitFor, byTestId, all, text } from './driver_kit.js';
import { reportRun } from './history_kit.js';

const inSection = (id) => () => document.querySelector(`[data-testid="settings-section-figma"] [data-testid="${id}"]`);

function enter(target) {
  target.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
}

reportRun(async (seen) => {
  setLocale('en');
  (await waitFor(byTestId('nav-settings'), 'the sidebar')).click();
  const section = await waitFor(byTestId('settings-section-figma'), 'the Figma section');
  seen.state = await waitFor(() => {
    const s = text(section, 'figma-state');
    return s && s.includes('Figma') ? s : null;
  }, 'the connection state');
  seen.emptyFiles = text(section, 'figma-files-empty');

  // A blank key is refused beside the field, nothing sent.
  const key = inSection('figma-track-key')();
  key.focus();
  enter(key);
  seen.blankRefusal = await waitFor(() => text(section, 'figma-error'), 'the blank key refusal');
  // The answer stands beside the field it answers.
  seen.refusalBeside = Boolean(key.closest('.field-row')?.querySelector('[data-testid="figma-error"]'));

  // Tracking by the keyboard: the key typed, Enter pressed in the field.
  key.focus();
  seen.keyFocused = document.activeElement === key;
  key.value = ' K1 ';
  enter(key);
  await waitFor(inSection('figma-file'), 'the tracked file');
  seen.tracked = text(section, 'figma-notice');
  seen.trackedBeside = Boolean(key.closest('.field-row')?.querySelector('[data-testid="figma-notice"]'));
  seen.files = all('figma-file').map((f) => f.dataset.fileKey);

  // Its snapshots and their previews.
  const show = section.querySelector('[data-testid="figma-file-snapshots"]');
  show.focus();
  seen.showFocused = document.activeElement === show;
  show.click();
  await waitFor(() => all('figma-snapshot').length === 2, 'the two snapshots');
  seen.snapshots = all('figma-snapshot').map((s) => s.dataset.versionId);
  await waitFor(() => all('figma-preview').length === 2 && all('figma-preview').every((img) => img.complete
    && img.naturalWidth > 0), 'the two previews decoded');
  seen.previewSources = all('figma-preview').map((img) => img.src.slice(0, 22));
  seen.previewWidths = all('figma-preview').map((img) => img.naturalWidth);

  // Comparing the two.
  for (const [id, value] of [['figma-compare-left', 'v1'], ['figma-compare-right', 'v2']]) {
    const select = inSection(id)();
    select.value = value;
    select.dispatchEvent(new Event('change', { bubbles: true }));
  }
  const compare = inSection('figma-compare')();
  compare.focus();
  seen.compareFocused = document.activeElement === compare;
  compare.click();
  await waitFor(inSection('figma-change'), 'the changes');
  seen.count = text(section, 'figma-compare-count');
  seen.changes = all('figma-change').map((c) => `${text(c, 'figma-change-label')}|${text(c, 'figma-change-kind')}`);
  const render = await waitFor(inSection('figma-render'), 'the render');
  await waitFor(() => render.complete && render.naturalWidth > 0, 'the render decoded');
  seen.renderWidth = render.naturalWidth;

  // Opening in Figma.
  section.querySelector('[data-testid="figma-file-open"]').click();
  seen.opened = await waitFor(() => {
    const n = text(section, 'figma-notice');
    return n && n.includes('Figma app') ? n : null;
  }, 'the open notice');
  seen.opener = await invoke('e2e_opener_calls', {});

  // The words of the whole section, before it is disconnected.
  seen.englishHangul = section.innerText.match(/[\uAC00-\uD7A3]+/g) || [];
  seen.rawKeys = section.innerText.match(/\b(figma|error|common)\.[a-zA-Z_.]+/g) || [];
  seen.overflows = document.documentElement.scrollWidth > window.innerWidth;
  seen.width = window.innerWidth;

  // Disconnecting asks first.
  inSection('figma-disconnect')().click();
  seen.ask = (await waitFor(inSection('figma-disconnect-bar'), 'the confirmation')).textContent;
  seen.cancelFocused = document.activeElement === inSection('figma-disconnect-cancel')();
  inSection('figma-disconnect-confirm')().click();
  seen.disconnected = await waitFor(() => {
    const s = text(section, 'figma-state');
    return s === 'Not connected to Figma.' ? s : null;
  }, 'the disconnection');

  setLocale('ko');
  seen.koLead = await waitFor(() => {
    const lead = document.querySelector('[data-testid="settings-section-figma"] .section-lead');
    return lead && /[\uAC00-\uD7A3]/.test(lead.textContent) ? lead.textContent : null;
  }, 'the Korean section');
  seen.koState = await waitFor(() => text(document, 'figma-state'), 'the Korean state');
});
