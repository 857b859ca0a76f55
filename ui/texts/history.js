// Texts of the History page's frame, recent files, file view and timeline.
import { registerTexts } from '../i18n.js';

registerTexts({
  ko: {
    'history.tab.recent': '최근 파일',
    'history.tab.archive': '보관함·검색',
  },
  en: {
    'history.tab.recent': 'Recent files',
    'history.tab.archive': 'Archive & search',
  },
});
