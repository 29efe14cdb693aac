// The language a form is written in: the one the PDF declares, else one told
// from its words (its script, then its commonest short words).

const SCRIPTS: Array<[string, RegExp]> = [
  ['ko', /[\uac00-\ud7af]/u],
  ['el', /[\u0370-\u03ff]/u],
  ['ar', /[\u0600-\u06ff]/u],
  ['he', /[\u0590-\u05ff]/u],
  ['th', /[\u0e00-\u0e7f]/u],
];

// The share of a text's letters a script must have to be its language.
const SCRIPT_SHARE = 0.15;

const STOPWORDS: Record<string, string[]> = {
  en: ['the', 'and', 'of', 'to', 'your', 'for', 'is', 'you', 'this', 'with', 'on', 'or'],
  fr: ['le', 'la', 'les', 'des', 'du', 'et', 'vous', 'votre', 'pour', 'est', 'une', 'au', 'sur', 'par'],
  de: ['der', 'die', 'das', 'und', 'ist', 'sie', 'ihre', 'für', 'mit', 'von', 'den', 'zu', 'nicht', 'ein'],
  es: ['el', 'los', 'las', 'y', 'que', 'su', 'para', 'por', 'una', 'con', 'del', 'se'],
  it: ['il', 'di', 'che', 'per', 'della', 'una', 'con', 'non', 'sono', 'gli', 'nel'],
  nl: ['het', 'een', 'van', 'en', 'voor', 'niet', 'zijn', 'met', 'uw', 'bij'],
  pt: ['os', 'das', 'não', 'uma', 'para', 'com', 'seu', 'sua', 'pelo', 'dos'],
};

// The primary subtag of a declared language ("fr-FR" -> "fr-FR" kept whole), or empty.
export function cleanTag(tag: string): string {
  const t = tag.trim();
  return /^[A-Za-z]{2,3}(-[A-Za-z0-9]{1,8})*$/.test(t) ? t : '';
}

export function detectLanguage(text: string): string {
  const sample = text.slice(0, 20000);
  const letters = sample.match(/\p{L}/gu)?.length ?? 0;
  if (letters < 20) return '';
  const share = (re: RegExp) => (sample.match(new RegExp(re.source, 'gu'))?.length ?? 0) / letters;
  // Japanese writes kana among its Chinese characters; a form in two languages still counts.
  const kana = share(/[\u3040-\u30ff]/u);
  const han = share(/[\u4e00-\u9fff]/u);
  if (kana > 0.03 && kana + han > SCRIPT_SHARE) return 'ja';
  if (han > SCRIPT_SHARE) return 'zh';
  for (const [lang, re] of SCRIPTS) if (share(re) > SCRIPT_SHARE) return lang;
  const cyrillic = share(/[\u0400-\u04ff]/u);
  if (cyrillic > 0.3) return /[іїєґІЇЄҐ]/u.test(sample) ? 'uk' : /[ўЎ]/u.test(sample) ? 'be' : 'ru';
  const tokens = sample.toLowerCase().match(/\p{L}+/gu) ?? [];
  let best = '';
  let bestCount = 0;
  for (const [lang, list] of Object.entries(STOPWORDS)) {
    const set = new Set(list);
    const n = tokens.filter((t) => set.has(t)).length;
    if (n > bestCount) {
      best = lang;
      bestCount = n;
    }
  }
  return bestCount >= 3 && bestCount / tokens.length > 0.02 ? best : '';
}
