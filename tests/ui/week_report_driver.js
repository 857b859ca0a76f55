// The week report's weekly offer: the core's "weekly-digest:prompt" (sent here through
// e2e_week_prompt, as the weekly check sends it) shows the offer without taking the
// focus; showing it records the week as shown, "View report" opens the report in the
// page's language, and "Not this week" records the week as dismissed. Also the
// sidebar's entry. Reports through "e2e_report".
import { invoke } from './core.js';
import { waitFor, until, byTestId } from './driver_kit.js';

const activeId = () => document.activeElement?.dataset?.testid || null;
const prefs = () => invoke('get_weekly_digest_prefs', {});

async function ready() {
  return waitFor(() => {
    const b = byTestId('week-report-body')();
    return b && b.dataset.state === 'ready' ? b : null;
  }, 'the week report');
}

async function run() {
  const seen = {};
  const given = await invoke('e2e_given', {});
  const drive = await invoke('add_drive', { newDrive: { name: 'Posters', type: 'local', localMountPath: given.folder } });
  await invoke('mount_drive', { id: drive.id });
  await invoke('e2e_write_file', { path: `${given.folder}/poster.png`, kind: 'png', width: 64, height: 48 });
  await until(async () => {
    const recent = await invoke('history_list_recent_files', { limit: 5 });
    return recent.some((r) => r.fileName.endsWith('poster.png')) ? recent : null;
  }, 'the saved file in the history');
  await invoke('e2e_week_forget', {});
  const week = (await invoke('get_weekly_digest', {})).weekId;
  seen.week = week;
  seen.before = await prefs();

  // The prompt: the offer shows, the focus stays on the page, the week is recorded as shown.
  (await waitFor(byTestId('nav-activity'), 'the sidebar')).focus();
  await invoke('e2e_week_prompt', {});
  const offer = await waitFor(byTestId('week-offer'), 'the offer of the week report');
  seen.offerText = offer.textContent;
  seen.focusWithOffer = activeId();
  seen.shown = await until(async () => {
    const p = await prefs();
    return p.lastAutoShownWeekId ? p : null;
  }, 'the week recorded as shown');

  // "View report": the report in Korean, with the week's file and its picture.
  byTestId('week-offer-view')().click();
  const body = await ready();
  seen.offerAfterView = Boolean(byTestId('week-offer')());
  seen.report = {
    title: document.getElementById('week-report-title').textContent,
    summary: byTestId('week-report-summary')().textContent,
    top: [...document.querySelectorAll('[data-testid="week-report-top-name"]')].map((n) => n.textContent),
    picture: await waitFor(() => {
      const p = byTestId('week-report-top-picture')();
      return p && p.dataset.state !== 'loading' ? p.dataset.state : null;
    }, 'the top file\'s picture'),
    weekId: body.dataset.weekId,
  };
  // Escape closes it and gives the focus back.
  document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
  await waitFor(() => !byTestId('week-report')(), 'the report closed by Escape');
  seen.afterView = await prefs();

  // A second prompt in the week; "Not this week" records the week as dismissed.
  await invoke('e2e_week_prompt', {});
  await waitFor(byTestId('week-offer'), 'the offer again');
  byTestId('week-offer-dismiss')().click();
  await waitFor(() => !byTestId('week-offer')(), 'the offer gone');
  seen.dismissed = await prefs();

  // The sidebar's entry opens the report too.
  const entry = byTestId('open-week-report')();
  entry.focus();
  entry.click();
  await ready();
  seen.sidebarOpens = true;
  byTestId('week-report-close')().click();
  await waitFor(() => !byTestId('week-report')(), 'the report closed');
  seen.focusAfterClose = activeId();
  return seen;
}

run().then(
  (seen) => invoke('e2e_report', { seen }),
  (e) => invoke('e2e_report', { seen: { error: String(e && e.message || e), html: document.body.innerHTML.slice(0, 4000) } }));
