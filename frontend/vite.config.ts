/// <reference types="vitest/config" />
import { defineConfig, type Plugin, transformWithEsbuild } from 'vite';

// A style sheet with a syntax fault (an unclosed block, a stray brace) builds
// with only a warning, and every rule after the fault is silently lost: such a
// sheet fails the build instead.
function strictCSS(): Plugin {
  return {
    name: 'velmar-strict-css',
    enforce: 'pre',
    async transform(code, id) {
      if (!/\.css(\?|$)/.test(id)) return null;
      const out = await transformWithEsbuild(code, id, { loader: 'css', minify: false });
      if (out.warnings.length > 0) {
        const w = out.warnings[0];
        const at = w.location ? `${id}:${w.location.line}:${w.location.column}` : id;
        this.error(`CSS syntax problem at ${at}: ${w.text}${out.warnings.length > 1 ? ` (and ${out.warnings.length - 1} more)` : ''}`);
      }
      return null;
    },
  };
}

// The service serves index.html for /pdf, /admin and the console paths, and
// the built files under /assets/: every URL in the page must be absolute.
export default defineConfig({
  base: '/',
  plugins: [strictCSS()],
  esbuild: {
    jsx: 'automatic',
    jsxImportSource: 'preact',
  },
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    target: 'es2020',
    sourcemap: false,
    // The console's editor is large; it is its own chunk and only /admin loads it.
    chunkSizeWarningLimit: 700,
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts'],
  },
});
