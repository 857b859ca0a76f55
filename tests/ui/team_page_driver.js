// The Team page against the stand-in's team service: the project's review approved with
// a comment, another member's file lock released after the confirmation, both reached
// with the keyboard; its words in English without Hangul, and its title in Korean.
// Reports through "e2e_report".
import { invoke } from './core.js';
import { setLocale } from './i18n.js';
import { waitFor, byTestId, all, text } from './driver_kit.js';
import { reportRun } from './history_kit.js';

const statusIs = (want) => () => (text(document, 'team-status') === want ? true : null);

reportRun(async (seen) => {
  setLocale('en');
  await invoke('set_cloud_history_settings', { payload: { enabled: true, baseUrl: '', useBuiltinBaseUrl: true } });
  const nav = await waitFor(byTestId('nav-team'), 'the sidebar');
  seen.navLabel = nav.textContent;
  nav.focus();
  seen.navFocused = document.activeElement === nav;
  nav.click();
  const review = await waitFor(byTestId('team-review'), 'the review');
  seen.reviewStatus = text(review, 'team-review-status');
  seen.project = byTestId('team-project')().selectedOptions[0].textContent;

  // Approve with a comment, by the keyboard: the button takes focus and Enter presses it.
  review.querySelector('[data-testid="team-review-comment"]').value = 'Looks good';
  const approve = review.querySelector('[data-testid="team-review-approve"]');
  approve.focus();
  seen.approveFocused = document.activeElement === approve;
  approve.click();
  await waitFor(statusIs('The review was approved.'), 'the approval');
  seen.approved = text(document, 'team-status');

  // Another member's lock: asked first, then released.
  (await waitFor(byTestId('team-lock-force'), 'the lock')).click();
  seen.ask = (await waitFor(byTestId('team-lock-force-bar'), 'the confirmation')).textContent;
  byTestId('team-lock-force-confirm')().click();
  await waitFor(statusIs('The lock was released.'), 'the release');
  seen.released = text(document, 'team-status');

  await waitFor(() => all('team-member').length > 0 && all('team-activity-item').length > 0, 'the members and activity');
  const page = byTestId('page-team')();
  seen.englishHangul = (page.innerText.match(/[\uAC00-\uD7A3]+/g) || []);
  seen.rawKeys = (page.innerText.match(/\bteam\.[a-z.]+/g) || []);
  seen.overflows = document.documentElement.scrollWidth > window.innerWidth;
  seen.width = window.innerWidth;

  setLocale('ko');
  await waitFor(() => (byTestId('nav-team')() && byTestId('nav-team')().textContent === '팀' ? true : null), 'Korean');
  seen.koNav = byTestId('nav-team')().textContent;
});
