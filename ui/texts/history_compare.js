// Texts of the History page's compare part.
import { registerTexts } from '../i18n.js';

registerTexts({
  ko: {
  },
  en: {
  },
});
