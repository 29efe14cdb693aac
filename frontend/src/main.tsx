import { render } from 'preact';
import './styles.css';
import { FormView } from './public/FormView';

// One page serves three views; the address decides which.
const root = document.getElementById('app')!;
const path = location.pathname.replace(/\/+$/, '') || '/';

if (path === '/pdf') {
  render(<FormView />, root);
} else if (path === '/admin/login') {
  import('./login/Login').then(({ Login }) => render(<Login />, root));
} else if (path === '/admin' || path.startsWith('/admin/')) {
  import('./console/Console').then(({ mountConsole }) => mountConsole(root));
} else {
  document.title = 'Not found · PDF Velmar';
  render(
    <main class="page">
      <section class="card">
        <h1>Nothing here</h1>
        <p>Open a form with an address like /pdf?url=https://example.org/form.pdf.</p>
      </section>
    </main>,
    root,
  );
}
