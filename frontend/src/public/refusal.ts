// What a visitor is told when a form cannot be opened: the service's refusal
// (kept in its own words for API clients) said in plain words, with what to
// do next.
import { ApiError, NETWORK_MESSAGE } from '../api';

export interface Refusal {
  title: string;
  // What happened, in a sentence or two.
  message: string;
  // What the person can do about it.
  next: string[];
  // Whether to offer the box for another form's address.
  askAddress: boolean;
}

const hostOf = (url: string) => {
  try {
    return new URL(url).host;
  } catch {
    return '';
  }
};

export const NO_FORM_TITLE = 'No form was named';

export function explain(e: unknown, url: string): Refusal {
  const text = e instanceof Error ? e.message : String(e);
  const status = e instanceof ApiError ? e.status : 0;
  const host = hostOf(url);
  const at = host ? ` on ${host}` : '';
  const again = 'Try again in a few minutes.';
  if (/is not associated with any organization/.test(text)) {
    return {
      title: "This form's web site is not registered",
      message: `PDF Velmar opens forms only from the web sites of organisations registered with it, and ${host || 'this web site'} is not one of them.`,
      next: ['Check that you copied the whole address of the form.', 'Open the original PDF from the web site that publishes it, or ask that organisation to register with PDF Velmar.'],
      askAddress: true,
    };
  }
  if (/^invalid URL/.test(text)) {
    return {
      title: 'That address is not a web address',
      message: 'The address of the form could not be read as a web address.',
      next: ['Copy the address of the PDF again, starting with https:// or http://.'],
      askAddress: true,
    };
  }
  if (/download failed with status: (404|410)/.test(text) || /not a PDF/.test(text)) {
    return {
      title: 'There is no PDF at this address',
      message: /not a PDF/.test(text)
        ? `The address leads to a page or a file${at} that is not a PDF form.`
        : `The web site${at} says it has no file at this address: the form may have moved or been taken down.`,
      next: ['Check the address, or find the form again on the web site that publishes it.'],
      askAddress: true,
    };
  }
  if (/download failed with status: \d+/.test(text)) {
    return {
      title: 'The web site would not give us the form',
      message: `The web site${at} refused to send the PDF.`,
      next: [again, 'If it keeps happening, download the PDF from the web site yourself.'],
      askAddress: true,
    };
  }
  if (/^download failed|downloading PDF|Couldn't connect|Could not resolve|Timeout|timed out|too large|larger than/i.test(text)) {
    return {
      title: 'The web site holding the form could not be reached',
      message: /too large|larger than/i.test(text)
        ? 'The PDF is larger than PDF Velmar takes.'
        : `PDF Velmar could not fetch the PDF from ${host || 'its web site'}: the site did not answer.`,
      next: [again, 'Check the address of the form.'],
      askAddress: true,
    };
  }
  if (/^pdf not found/.test(text) || (status === 404 && !url)) {
    return {
      title: 'There is no form with this number',
      message: 'The link names a form that PDF Velmar does not have, or no longer has.',
      next: ['Open the form again from the address of its PDF.'],
      askAddress: true,
    };
  }
  if (/^invalid id/.test(text)) {
    return {
      title: 'The link to this form is incomplete',
      message: 'The number of the form in the link could not be read.',
      next: ['Open the link again, or give the address of the PDF form below.'],
      askAddress: true,
    };
  }
  if (/status: failed/.test(text)) {
    return {
      title: 'This PDF cannot be filled in here',
      message: 'PDF Velmar found no fields to fill in in this PDF, or could not read the file. Not every PDF is a form that can be filled in on screen.',
      next: ['Open the original PDF to print it or fill it in another way.', 'If you expected fields, check that this is the fillable version of the form.'],
      askAddress: true,
    };
  }
  if (status === 503 || status === 429) {
    return { title: 'PDF Velmar is busy', message: 'Too many forms are being opened right now.', next: [again], askAddress: false };
  }
  if (text === NETWORK_MESSAGE) {
    return { title: 'PDF Velmar could not be reached', message: 'Your browser could not reach PDF Velmar.', next: ['Check your connection and try again.'], askAddress: false };
  }
  return {
    title: 'This form cannot be shown',
    message: 'Something went wrong while opening this form.',
    next: [again, 'If it keeps happening, open the original PDF instead.'],
    askAddress: true,
  };
}
