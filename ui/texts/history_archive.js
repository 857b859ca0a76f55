// Texts of the History page's archive part.
import { registerTexts } from '../i18n.js';

registerTexts({
  ko: {
  },
  en: {
  },
});
