import { render } from 'preact';
import './styles.css';
import { FormView } from './public/FormView';
import { Landing } from './public/Landing';

// One page serves three views; the address decides which.
const root = document.getElementById('app')!;
const path = location.pathname.replace(/\/+$/, '') || '/';

if (path === '/') {
  render(<Landing />, root);
} else if (path === '/pdf') {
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
        <h1>There is no page at this address</h1>
        <p>The address may be mistyped, or the page may have moved.</p>
        <p>
          <a href="/">Go to the start page</a> to open a form from the address of its PDF.
        </p>
      </section>
    </main>,
    root,
  );
}
