// Texts of the History page's branches part.
import { registerTexts } from '../i18n.js';

registerTexts({
  ko: {
  },
  en: {
  },
});
