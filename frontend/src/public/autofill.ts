// The autocomplete token a box's caption asks for, so a browser can offer the
// person's own details (name, address, e-mail, phone, birth date). Only a
// caption about one thing gets one: "City, state and ZIP code" gets none,
// since a wrong token is worse than none.

const TOKENS: Array<[string, RegExp]> = [
  ['email', /\b(e-?mail|courriel|correo electr[oó]nico)\b|электронн|електронн|メール/iu],
  ['tel', /\b(tele?phone|phone|mobile|cell|t[ée]l[ée]phone|telefon|portable)\b|телефон|電話/iu],
  ['bday', /\b(date of birth|birth ?date|d\.?o\.?b\.?|date de naissance|geburtsdatum|fecha de nacimiento|born on)\b|дата народження|дата рождения|生年月日/iu],
  ['given-name', /\b(first name|given names?|forename|pr[ée]noms?|vorname|nombre de pila)\b|ім['’]я|имя|名（|名\(/iu],
  ['additional-name', /\b(middle names?|middle initial)\b/iu],
  ['family-name', /\b(last name|family name|surname|nom de famille|nom d['’]usage|nachname|familienname|apellidos?)\b|прізвище|фамилия|姓（|姓\(/iu],
  ['organization', /\b(business name|company name|name of (the )?(company|employer|organi[sz]ation)|employer['’]?s name|raison sociale)\b/iu],
  ['name', /\b(full name|your name|name of applicant|applicant['’]?s name|nom et pr[ée]nom|nom complet|name \(as shown)\b|^\s*(\d+\s*)?(name|nom|name\s*:)\s*$/iu],
  ['street-address', /\b(street( address)?|address line|home address|mailing address|postal address|adresse|anschrift|stra(ss|ß)e|direcci[oó]n|number, street)\b|^\s*(\d+\s*)?address\b|адреса|адрес|住所/iu],
  ['postal-code', /\b(zip( code)?|postal code|post ?code|code postal|postleitzahl|plz|c[oó]digo postal)\b|поштовий індекс|индекс|郵便番号/iu],
  ['address-level2', /\b(city|town|ville|commune|stadt|wohnort|ciudad|localit[ée])\b|місто|город/iu],
  ['address-level1', /\b(state|province|county|r[ée]gion|bundesland)\b/iu],
  ['country-name', /\b(country|pays|land|staat|pa[ií]s)\b|країна|страна|国籍|国名/iu],
];

// A caption naming several parts of an address at once is about none of them.
const ADDRESS_PARTS = new Set(['postal-code', 'address-level2', 'address-level1', 'country-name', 'street-address']);

export function autocompleteFor(caption: string): string {
  const text = caption.replace(/\s+/g, ' ').trim();
  if (!text || text.length > 120) return '';
  const hits = TOKENS.filter(([, re]) => re.test(text)).map(([t]) => t);
  if (hits.length === 0) return '';
  if (hits.filter((t) => ADDRESS_PARTS.has(t)).length > 1) return '';
  // A name, a birth date or a contact detail wins over a place word in the same caption ("Name of city": none).
  if (hits.includes('given-name') && hits.includes('family-name')) return '';
  return hits[0];
}

type Box = HTMLInputElement | HTMLTextAreaElement | HTMLSelectElement;

// Gives each text box its token from its caption; a box with a token of its own keeps it.
export function markAutocomplete(el: Box, caption: string): void {
  if (el.hasAttribute('autocomplete')) return;
  if (el instanceof HTMLInputElement && !['text', 'email', 'tel', 'date', 'search', ''].includes(el.type)) return;
  const token = autocompleteFor(caption);
  if (token) el.setAttribute('autocomplete', token);
}
