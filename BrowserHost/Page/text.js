// The page's language and its own texts. The plug-in's labels come from the
// plug-in's files instead (manifest.js).
import en from './strings/en.js';
import de from './strings/de.js';

const TEXT = { en, de };

export const pageLanguage = (name) => ((name || '').slice(0, 2).toLowerCase() === 'de' ? 'de' : 'en');

// One chosen in the page (kept), or ?lang=, else the host's --language once
// it says so, else the browser's.
export const chosenLanguage = new URLSearchParams(location.search).get('lang') || localStorage.getItem('tonekey-language');
let language = pageLanguage(chosenLanguage || navigator.language);

export const currentLanguage = () => language;
export function useLanguage(name) { language = name; }

export const t = (name, values = {}) => (TEXT[language][name] || TEXT.en[name] || name).replace(/\{(\w+)\}/g, (_, k) => values[k]);
