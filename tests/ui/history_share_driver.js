// The selected version shared with a client against the stand-in's share service: the
// form filled and sent from the keyboard, the review address opened, the file's link
// listed, the client's answer arriving through the program's response watch, the link
// withdrawn after its confirmation; English without Hangul or missing texts, then the
// same part in Korean. Reports through "e2e_report".
import { invoke } from './core.js';
import { setLocale, missingTexts } from './i18n.js';
import { waitFor, until } from './driver_kit.js';
import { q, versionColumn } from './history_version_kit.js';
import { mountVersionPanel } from './pages/history_version_panel.js';

const PASSWORD = 's3cret pw';
const ANSWER_LIMIT_MS = 120000;

const textOf = (root, id) => q(id, root)?.textContent ?? null;
const hangul = (s) => s.match(/[\uAC00-\uD7A3]+/g) || [];
const rawKeys = (s) => s.match(/\b(share|cloudVersions)\.[a-zA-Z.]+/g) || [];

function type(input, value) {
  input.focus();
  input.value = value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
}

async function run() {
  setLocale('en');
  const given = await invoke('e2e_given', {});
  const drive = await invoke('add_drive', { newDrive: { name: 'Posters', type: 'local', localMountPath: given.folder } });
  const file = { driveId: drive.id, fileName: given.fileName };
  // A picture with enough in it for a preview worth sending.
  await invoke('e2e_write_file', { path: `${given.folder}/${given.fileName}`, kind: 'png', width: 320, height: 240 });
  const versionId = (await invoke('history_create_user_checkpoint', file)).id;

  const { column, hctx } = await versionColumn(file);
  const unmount = mountVersionPanel(column, hctx);
  hctx.selectVersion(versionId);
  const seen = { versionId };
  const section = await waitFor(() => q('share-section', column), 'the share part');
  seen.before = (await waitFor(() => q('share-links-empty', section), 'no links yet')).textContent;

  // The form, opened and sent by the keyboard: focus on the control, Enter presses it.
  const open = q('share-open', section);
  open.focus();
  seen.openFocused = document.activeElement === open;
  open.click();
  const dialog = await waitFor(() => q('share-dialog', column), 'the share form');
  seen.titleFocused = document.activeElement === q('share-title', dialog);
  seen.defaultTitle = q('share-title', dialog).value;
  seen.defaultDays = q('share-days', dialog).value;
  seen.passwordType = q('share-password', dialog).type;
  // A blank title is refused in words, nothing sent.
  type(q('share-title', dialog), '   ');
  q('share-send', dialog).click();
  seen.blankTitle = (await waitFor(() => q('share-invalid', column), 'the refusal')).textContent;
  const form = q('share-dialog', column);
  type(q('share-title', form), 'First draft');
  type(q('share-message', form), 'Please look at the colours');
  type(q('share-days', form), '7');
  type(q('share-password', form), PASSWORD);
  q('share-send', form).click();

  const made = await waitFor(() => q('share-made', column), 'the made link');
  seen.made = made.querySelector('span').textContent;
  seen.dialogGone = !q('share-dialog', column);
  seen.reviewUrl = q('share-made-url', made).value;
  seen.urlFocused = Boolean(await waitFor(() => document.activeElement?.dataset?.testid === 'share-made-url',
    'the focus on the address'));
  q('share-made-open', made).click();
  seen.openStatus = (await waitFor(() => q('share-status', column), 'the open status')).textContent;
  q('share-made-copy', column).click();
  seen.copyStatus = await waitFor(() => {
    const s = textOf(column, 'share-status');
    return s && s !== seen.openStatus ? s : null;
  }, 'the copy status');

  const row = await waitFor(() => q('share-link', column), 'the file’s link');
  seen.shareId = row.dataset.shareId;
  seen.rowStatus = textOf(row, 'share-link-status');
  seen.rowAnswer = textOf(row, 'share-link-answer');
  seen.rowText = row.textContent;
  // The password is nowhere on the page, in no field's value either.
  seen.passwordShown = document.documentElement.outerHTML.includes(PASSWORD)
    || [...document.querySelectorAll('input, textarea')].some((i) => i.value.includes(PASSWORD));
  const versions = await invoke('list_local_history_versions_page', { ...file, offset: 0, limit: 50 });
  seen.markedReason = versions.versions[0]?.reason;

  // The client answers on the service; the program's watch tells the page.
  await invoke('e2e_client_answers', { shareId: seen.shareId });
  const arrived = await waitFor(() => q('share-arrived', column), 'the client’s answer', ANSWER_LIMIT_MS);
  seen.arrived = arrived.textContent;
  const answered = await waitFor(() => {
    const r = q('share-link', column);
    return r && q('share-link-comment', r) ? r : null;
  }, 'the answer on the link');
  seen.linkAnswer = answered.querySelector('[data-testid="share-link-answer"] span').textContent;
  seen.linkComment = textOf(answered, 'share-link-comment');

  // The core's mark on the shared version, in the page's words.
  seen.milestoneBadge = (await waitFor(() => q('version-milestone-badge', column), 'the milestone')).textContent;
  const text = column.innerText;
  seen.englishHangul = hangul(text);
  seen.rawKeys = rawKeys(text);
  seen.missingTexts = missingTexts().filter((key) => /^\w+:(share|cloudVersions)\./.test(key));
  seen.overflows = section.scrollWidth > section.clientWidth + 1;
  seen.width = window.innerWidth;

  // Withdrawn after the confirmation, which Escape first closes without a change.
  const revoke = q('share-link-revoke', column);
  revoke.focus();
  revoke.click();
  let ask = await waitFor(() => q('share-revoke-dialog', column), 'the confirmation');
  seen.revokeExplain = textOf(ask, 'share-revoke-explain');
  seen.cancelFocused = document.activeElement === q('share-revoke-cancel', ask);
  ask.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
  await waitFor(() => !q('share-revoke-dialog', column), 'the closed confirmation');
  seen.focusAfterEscape = document.activeElement?.dataset?.testid || null;
  q('share-link-revoke', column).click();
  ask = await waitFor(() => q('share-revoke-dialog', column), 'the confirmation again');
  q('share-revoke-confirm', ask).click();
  await waitFor(() => (textOf(column, 'share-status') || '').startsWith('Stopped'), 'the withdrawal');
  seen.revoked = textOf(column, 'share-status');
  seen.revokedRow = await waitFor(() => {
    const s = textOf(column, 'share-link-status');
    return s === 'Sharing stopped' ? s : null;
  }, 'the stopped link');
  seen.revokeButtonGone = !q('share-link-revoke', column);

  // The same part in Korean.
  setLocale('ko');
  if (typeof unmount === 'function') unmount();
  column.replaceChildren();
  mountVersionPanel(column, hctx);
  const ko = await waitFor(() => {
    const s = q('share-section', column);
    return s && q('share-link', s) ? s : null;
  }, 'the Korean part');
  seen.koHeading = ko.querySelector('h3').textContent;
  seen.koStatus = textOf(ko, 'share-link-status');
  seen.koAnswer = ko.querySelector('[data-testid="share-link-answer"] span')?.textContent ?? null;
  return seen;
}

run().then(
  (seen) => invoke('e2e_report', { seen }),
  (e) => invoke('e2e_report', { seen: { error: String(e && e.message || e), html: document.body.innerHTML.slice(-4000) } }));
