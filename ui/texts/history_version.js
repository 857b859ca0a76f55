// Texts of the History page's version part.
import { registerTexts } from '../i18n.js';

registerTexts({
  ko: {
  },
  en: {
  },
});
