import { describe, expect, it } from 'vitest';
import { autocompleteFor } from './autofill';
import { cleanTag, detectLanguage } from './language';

describe('autocompleteFor', () => {
  it.each([
    ['1 Name (as shown on your income tax return). Name is required on this line', 'name'],
    ['Full name:', 'name'],
    ['Your first name and initial', 'given-name'],
    ['Prénom', 'given-name'],
    ['Last name', 'family-name'],
    ['прізвище:', 'family-name'],
    ['Email:', 'email'],
    ['Adresse électronique (courriel)', 'email'],
    ['Daytime phone number', 'tel'],
    ['Date of birth', 'bday'],
    ['Дата народження:', 'bday'],
    ['Street', 'street-address'],
    ['Home address (number and street)', 'street-address'],
    ['ZIP', 'postal-code'],
    ['Code postal', 'postal-code'],
    ['City', 'address-level2'],
    ['Country', 'country-name'],
    ['2 Business name/disregarded entity name, if different from above', 'organization'],
    // A caption about several things, or none, gets no token: a wrong one is worse.
    ['6 City, state, and ZIP code', ''],
    ['First name Last name', ''],
    ['Amount of line 7', ''],
    ['', ''],
  ])('%s -> %s', (caption, want) => {
    expect(autocompleteFor(caption)).toBe(want);
  });
});

describe('detectLanguage', () => {
  it.each([
    ['Розкажіть, будь ласка, про себе: ім\'я, прізвище, дата народження, улюблене місто', 'uk'],
    ['Расскажите, пожалуйста, о себе: имя, фамилия, дата рождения, любимый город', 'ru'],
    ['受験上の配慮を希望する場合は、申込書と一緒に提出してください。日本語能力試験', 'ja'],
    ['受験地 Test Site 氏名 Name 生年月日 Date of birth 受験上の配慮を希望する場合は記入してください', 'ja'],
    ['基金交易申请表 申请人 姓名 证件号码 联系电话', 'zh'],
    ['Demande de rattachement des enfants mineurs à l\'un ou aux deux parents assurés. Vous devez remplir le formulaire pour votre enfant et le signer.', 'fr'],
    ['Please fill in this form and send it back to the club. Your name and your email are kept for the season.', 'en'],
    ['Antrag auf Mitgliedschaft: Bitte füllen Sie das Formular aus und senden Sie es an die Adresse des Vereins zurück, mit der Unterschrift.', 'de'],
    ['12 34 56', ''],
  ])('%s -> %s', (text, want) => {
    expect(detectLanguage(text)).toBe(want);
  });

  it('keeps a declared language tag and drops what is not one', () => {
    expect(cleanTag(' fr-FR ')).toBe('fr-FR');
    expect(cleanTag('english')).toBe('');
  });
});
