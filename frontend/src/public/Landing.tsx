import { useState } from 'preact/hooks';

// The box for the address of a form: opens it in the form view.
export function OpenForm({ autoFocus }: { autoFocus?: boolean }) {
  const [url, setUrl] = useState('');
  const [problem, setProblem] = useState('');
  const open = (e: Event) => {
    e.preventDefault();
    const u = url.trim();
    if (!/^https?:\/\/\S+$/i.test(u)) {
      setProblem('Give the full address of the PDF, starting with https:// or http://.');
      return;
    }
    location.assign(`/pdf?${new URLSearchParams({ url: u }).toString()}`);
  };
  return (
    <form class="open-form" onSubmit={open} noValidate>
      <label for="form-url">Address of a PDF form</label>
      <div class="open-row">
        <input
          id="form-url"
          type="url"
          inputMode="url"
          placeholder="https://example.org/forms/application.pdf"
          value={url}
          autoFocus={autoFocus}
          aria-invalid={problem ? 'true' : undefined}
          aria-describedby={problem ? 'form-url-problem' : 'form-url-hint'}
          onInput={(e) => {
            setUrl((e.target as HTMLInputElement).value);
            setProblem('');
          }}
        />
        <button type="submit" class="primary">
          Open the form
        </button>
      </div>
      {problem ? (
        <p id="form-url-problem" class="error-text" role="alert">
          {problem}
        </p>
      ) : (
        <p id="form-url-hint" class="hint">
          The form must be on the web site of an organisation registered with this service.
        </p>
      )}
    </form>
  );
}

export function Landing() {
  document.title = 'PDF Velmar: fill in PDF forms in your browser';
  return (
    <>
      <header class="site-header">
        <p class="brand">
          <img src="/assets/favicon.svg" alt="" width="22" height="22" />
          <span>PDF Velmar</span>
        </p>
      </header>
      <main id="main" class="page">
        <section class="card" aria-labelledby="landing-title">
          <h1 id="landing-title">Fill in a PDF form in your browser</h1>
          <p>
            PDF Velmar turns a fillable PDF form into a web form. Answer the questions as text or on the pages of the form
            itself, then download the PDF with your answers written in. Nothing you type leaves this browser until you
            ask for the filled PDF.
          </p>
          <OpenForm />
        </section>
      </main>
    </>
  );
}
